/*
 * Tests the store's digest and analysis caches: the text form of their keys, the input they
 * refuse, the order and pairing of listed digests, and how invalidation behaves when it fails or
 * meets an open transaction. Records are found by the JSON text of their key, so the tests first
 * pin that text down and later damage it with raw SQL to see how readers react. Each store test
 * works on its own in-memory store, with small helpers that build identities and keys differing in
 * just the field under test.
 */
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_store/cache_keys.hpp"
#include "ov_store/store.hpp"
#include "test_support.hpp"

namespace ov_store {
namespace {

using ov_store::testing::memory_store;

// The partial version starts with the whole of the full version, so matching versions by prefix
// would mix the two kinds of record. The separate counts of 3 and 1 further down depend on an
// exact match.
constexpr std::string_view kFull = "blake3-full-v1:partial-first-last-65536-v1";
const std::string kPartial = std::string(kFull) + ":sample-only";

// The device is fixed at 7, which the invalidate_file(7, ...) calls rely on. Equal arguments give
// equal identities, and a different size stands for the same file after a change.
FileIdentity file(std::uint64_t inode, std::uint64_t size = 10) {
    return FileIdentity{
        .device = 7, .inode = inode, .mode = 0100644, .links = 1, .size = size, .modified_ns = 5, .changed_ns = 6};
}

// Repeats one character to the 64 that put_digest demands of a digest.
std::string hex(char c) { return std::string(64, c); }

// ASSERT_EQ returns from this helper only, so after a failure here the calling test is marked
// failed but goes on running.
void exec(const Store& s, const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(StoreAccess::db(s), sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it, and err stays null when the statement
    // succeeds.
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The argument is pasted into the SQL as it stands, so a caller can add a condition, as in
// count(s, "analysis_cache WHERE asset_id IS NULL").
std::int64_t count(const Store& s, const std::string& table) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(StoreAccess::db(s), ("SELECT count(*) FROM " + table).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// Only the asset and the revision vary, so two revisions of one asset make two records that share
// an asset_id.
AnalysisKey asset_key(std::string asset, std::string revision = "r1") {
    return AnalysisKey{AnalysisIdentity::photo_asset(std::move(asset), "sig"), "pre1", "vision", std::move(revision)};
}
AnalysisKey file_key(FileIdentity id) { return AnalysisKey{AnalysisIdentity::file(id), "pre1", "vision", "r1"}; }

TEST(CacheKeys, TextsAreByteExactAndReadBack) {
    // The values sit at the edges of their types. The 64-bit fields are written as bare JSON
    // numbers, while the 128-bit times go in quotes, since a value such as 2^100 is beyond what
    // most JSON readers hold as an integer.
    const FileIdentity id{.device = std::numeric_limits<std::uint64_t>::max(),
                          .inode = 2,
                          .mode = 0,
                          .links = 3,
                          .size = 4,
                          .modified_ns = -1,
                          .changed_ns = static_cast<__int128>(1) << 100};
    const std::string id_text =
        R"({"device":18446744073709551615,"inode":2,"mode":0,"links":3,"size":4,"modified_ns":"-1",)"
        R"("changed_ns":"1267650600228229401496703205376"})";
    const DigestKey dk{id, "v\"\\\t\n\x01\x1f\b\f\r/\xc3\xa9"};
    EXPECT_EQ(*key_text(dk), R"({"identity":)" + id_text + R"(,"digest_version":"v\"\\\t\n\u0001\u001f\b\f\r/é"})");
    EXPECT_EQ(*ov_json::read<DigestKey>(*key_text(dk)), dk);

    const AnalysisKey fk{AnalysisIdentity::file(id), "p", "q", "r"};
    EXPECT_EQ(*key_text(fk), R"({"identity":{"kind":"file","identity":)" + id_text +
                                 R"(},"preprocessing_version":"p","provider":"q","vision_revision":"r"})");
    EXPECT_EQ(*ov_json::read<AnalysisKey>(*key_text(fk)), fk);

    const AnalysisKey ak{AnalysisIdentity::photo_asset("A/1", "m"), "p", "q", "r"};
    EXPECT_EQ(*key_text(ak), R"({"identity":{"kind":"photo_asset","asset_id":"A/1","modification_signature":"m"},)"
                             R"("preprocessing_version":"p","provider":"q","vision_revision":"r"})");
    EXPECT_EQ(*ov_json::read<AnalysisKey>(*key_text(ak)), ak);
    // The two keys agree on p, q and r, so the identity alone has to tell them apart.
    EXPECT_FALSE(AnalysisKey::eq(fk, ak));
    EXPECT_FALSE(key_text(DigestKey{id, "\xff"}).has_value());  // not UTF-8
}

TEST(CacheKeys, ReadingTakesAnyOrderAndRefusesBadTags) {
    // Closes the outer object after an identity, so each case below spells out only the identity
    // itself.
    const std::string tail = R"(,"preprocessing_version":"p","provider":"q","vision_revision":"r"})";
    // tag last, unknown members skipped, whitespace around
    auto late = ov_json::read<AnalysisKey>(
        R"( {"identity":{"asset_id":"a","x":[1],"modification_signature":"m","kind":"photo_asset"})" + tail + "\n");
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(late->identity, AnalysisIdentity::photo_asset("a", "m"));

    // The tag is matched with its case, and a repeated member is refused instead of letting one
    // value win. In the last case the tag "file" decides which members are required, so the asset
    // members present do not help.
    const struct {
        const char* identity;
        const char* problem;
    } refused[] = {
        {R"({"asset_id":"a","modification_signature":"m"})", "missing field `kind`"},
        {R"({"kind":"photo_asset","kind":"photo_asset","asset_id":"a","modification_signature":"m"})",
         "duplicate field `kind`"},
        {R"({"kind":"Photo_asset","asset_id":"a","modification_signature":"m"})", "unknown variant"},
        {R"({"kind":1,"asset_id":"a","modification_signature":"m"})", "invalid type"},
        {R"({"kind":"photo_asset","asset_id":"a"})", "missing field `modification_signature`"},
        {R"({"kind":"photo_asset","asset_id":"a","asset_id":"b","modification_signature":"m"})",
         "duplicate field `asset_id`"},
        {R"({"kind":"file","asset_id":"a","modification_signature":"m"})", "missing field `identity`"},
    };
    for (const auto& c : refused) {
        auto r = ov_json::read<AnalysisKey>(std::string(R"({"identity":)") + c.identity + tail);
        ASSERT_FALSE(r.has_value()) << c.identity;
        // Only a part of the message is compared, so the reader may add more detail around it.
        EXPECT_NE(r.error().find(c.problem), std::string::npos) << r.error();
    }
    // A single character after a complete key is enough for refusal, whereas the newline after the
    // late-tag text above is accepted.
    EXPECT_FALSE(ov_json::read<DigestKey>(*key_text(DigestKey{file(1), "v"}) + "x").has_value());
}

TEST(DigestCache, DigestMustBe64HexDigitsAndVersionNonEmpty) {
    const Store s = memory_store();
    const DigestKey key{file(1), kPartial};
    // The digest is checked for its length and for each character: 63 and 65 digits fail, and so
    // do 63 digits followed by a g or a space. The version may be any text that is not empty.
    const struct {
        std::string version;
        std::string digest;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {kPartial, hex('A'), nullptr},
        {"anything at all", hex('0'), nullptr},
        {kPartial, std::string(63, 'a'), "expected full BLAKE3 digest"},
        {kPartial, std::string(65, 'a'), "expected full BLAKE3 digest"},
        {kPartial, std::string(63, 'a') + "g", "expected full BLAKE3 digest"},
        {kPartial, std::string(63, 'a') + " ", "expected full BLAKE3 digest"},
        {"", hex('a'), "empty identifier/version"},
    };
    // Counts the accepted cases. Their versions differ, so each adds a row of its own, and a
    // refused put must leave the number as it was.
    std::int64_t rows = 0;
    for (const auto& c : cases) {
        auto r = s.put_digest(DigestKey{file(1), c.version}, c.digest);
        if (!c.refusal) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            ++rows;
        } else {
            ASSERT_FALSE(r.has_value()) << c.digest;
            EXPECT_EQ(r.error().kind, StoreError::InvalidOperation);
            EXPECT_EQ(r.error().detail, c.refusal);
        }
        EXPECT_EQ(count(s, "digest_cache"), rows);
    }
    // The refused digests under this same key came after the accepted one, so this also shows that
    // none of them replaced it.
    EXPECT_EQ(s.digest(key)->value(), hex('A'));  // case kept
    EXPECT_FALSE(s.digest(DigestKey{file(2), kPartial})->has_value());
}

TEST(DigestCache, NewestFirstByFirstInsertAndCountedByVersion) {
    const Store s = memory_store();
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(s.put_digest(DigestKey{file(i), kPartial}, hex('a')));
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('b')));  // upsert keeps its row
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), std::string(kFull)}, hex('c')));
    // Inserted as 1, 2, 3, the files come back as 3, 2, 1. The second write for file 1 changed its
    // digest to b's but did not move it to the front.
    auto list = s.digest_entries(kPartial, 10);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].first.identity.inode, 3u);
    EXPECT_EQ((*list)[2].first, (DigestKey{file(1), kPartial}));
    EXPECT_EQ((*list)[2].second, hex('b'));
    EXPECT_EQ(s.digest_entries(kPartial, 2)->size(), 2u);
    // A limit of zero gives an empty list; it does not mean unlimited.
    EXPECT_TRUE(s.digest_entries(kPartial, 0)->empty());
    EXPECT_EQ(*s.digest_entry_count(kPartial), 3);
    EXPECT_EQ(*s.digest_entry_count(kFull), 1);
    EXPECT_EQ(*s.digest_entry_count("none"), 0);

    // a key text the writer would not produce is another record
    exec(s, "UPDATE digest_cache SET key=replace(key,'\"inode\":2','\"inode\": 2')");
    EXPECT_FALSE(s.digest(DigestKey{file(2), kPartial})->has_value());
    // and an unreadable key fails the whole list
    exec(s, "UPDATE digest_cache SET key=json_set(key,'$.identity.inode','x') WHERE key LIKE '%\"inode\":3%'");
    auto bad = s.digest_entries(kPartial, 10);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, StoreError::Serialization);
}

TEST(DigestCache, PairsPartialRecordsWithTheirFullRecords) {
    const Store s = memory_store();
    // extremes in the identity: the pairing compares SQLite's rendering with our text
    FileIdentity big = file(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
    // The lowest 128-bit value has no positive counterpart, so writing it by negating it first
    // would overflow. It has to come back equal to big in the visits below.
    big.changed_ns = std::numeric_limits<__int128>::min();
    const FileIdentity files[] = {file(1), big, file(3)};
    for (const auto& f : files) ASSERT_TRUE(s.put_digest(DigestKey{f, kPartial}, hex('1')));
    ASSERT_TRUE(s.put_digest(DigestKey{files[0], std::string(kFull)}, hex('f')));
    ASSERT_TRUE(s.put_digest(DigestKey{files[1], std::string(kFull)}, hex('e')));
    FileIdentity other = files[2];
    other.size = 11;  // same file, changed: not its full record
    ASSERT_TRUE(s.put_digest(DigestKey{other, std::string(kFull)}, hex('d')));

    // The visitor receives string views, so whatever is kept past the call is copied into strings.
    std::vector<std::tuple<FileIdentity, std::string, std::optional<std::string>>> seen;
    auto r = s.visit_digest_pairs(kPartial, kFull, 10, [&](const DigestKey& k, std::string_view p, auto full) {
        EXPECT_EQ(k.digest_version, kPartial);
        seen.emplace_back(k.identity, std::string(p), full ? std::optional<std::string>(*full) : std::nullopt);
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The newest partial record comes first: file 3 without a partner, because its full record has
    // size 11 instead of 10, then big with e, then file 1 with f.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(std::get<0>(seen[0]), files[2]);
    EXPECT_FALSE(std::get<2>(seen[0]).has_value());
    EXPECT_EQ(std::get<0>(seen[1]), big);
    EXPECT_EQ(std::get<2>(seen[1]), hex('e'));
    EXPECT_EQ(std::get<2>(seen[2]), hex('f'));
    EXPECT_EQ(std::get<1>(seen[2]), hex('1'));

    seen.clear();
    // The limit counts visited pairs, so 1 ends the walk after the newest of the three.
    ASSERT_TRUE(s.visit_digest_pairs(kPartial, kFull, 1, [&](const DigestKey& k, std::string_view, auto) {
        seen.emplace_back(k.identity, "", std::nullopt);
    }));
    EXPECT_EQ(seen.size(), 1u);

    // The comma in the pattern matters: big's inode, 18446744073709551615, also starts with 1, and
    // without the comma its rows would be damaged too. A negative mode is valid JSON but cannot be
    // read into the identity.
    exec(s, "UPDATE digest_cache SET key=json_set(key,'$.identity.mode',-1) WHERE key LIKE '%\"inode\":1,%'");
    int visits = 0;
    auto bad = s.visit_digest_pairs(kPartial, kFull, 10, [&](const DigestKey&, std::string_view, auto) { ++visits; });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, StoreError::Serialization);
    EXPECT_EQ(visits, 2);  // the walk stops at the unreadable row
}

// The export's walk: a damaged key arrives as null and the walk goes on; the
// visitor's false ends it.
TEST(DigestCache, ExportWalkPassesDamagedKeysOnAndStopsOnRequest) {
    const Store s = memory_store();
    for (std::uint64_t inode : {1, 2, 3}) ASSERT_TRUE(s.put_digest(DigestKey{file(inode), kPartial}, hex('1')));
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), std::string(kFull)}, hex('f')));
    exec(s, "UPDATE digest_cache SET key=json_set(key,'$.identity.mode',-1) WHERE key LIKE '%\"inode\":2,%'");

    std::vector<std::tuple<std::optional<std::uint64_t>, std::string, std::optional<std::string>>> seen;
    // An absent inode in the recorded row stands for a null key. The partial digest is noted in
    // either case, because it still arrives with a damaged key.
    const auto record = [&](const DigestKey* k, std::string_view p, std::optional<std::string_view> full) {
        seen.emplace_back(k ? std::optional(k->identity.inode) : std::nullopt, std::string(p),
                          full ? std::optional<std::string>(*full) : std::nullopt);
        return true;
    };
    auto r = s.export_digest_pairs(kPartial, kFull, 10, record);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    using Row = std::tuple<std::optional<std::uint64_t>, std::string, std::optional<std::string>>;
    // The damaged record of file 2 keeps its place between 3 and 1, so one bad key neither shifts
    // nor hides its neighbours.
    const std::vector<Row> expected{
        {3, hex('1'), std::nullopt}, {std::nullopt, hex('1'), std::nullopt}, {1, hex('1'), hex('f')}};
    EXPECT_EQ(seen, expected);

    int visits = 0;
    // The visitor returns true at the first record and false at the second, so the record that
    // ends the walk has still been visited and the third has not.
    ASSERT_TRUE(s.export_digest_pairs(kPartial, kFull, 10,
                                      [&](const DigestKey*, std::string_view, auto) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
}

TEST(DigestCache, PutDigestJoinsAnOpenTransaction) {
    const Store s = memory_store();
    // SQLite does not allow a BEGIN inside a transaction, so put_digest has to write within the
    // one already open. The row vanishing on ROLLBACK shows that it did not commit by itself.
    exec(s, "BEGIN IMMEDIATE");
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    EXPECT_EQ(*s.digest_entry_count(kPartial), 1);
    exec(s, "ROLLBACK");
    EXPECT_EQ(*s.digest_entry_count(kPartial), 0);
}

TEST(AnalysisCache, StoresAndInvalidatesByAssetAndAll) {
    const Store s = memory_store();
    const nlohmann::json data = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
    ASSERT_TRUE(s.put_analysis(asset_key("A"), data));
    ASSERT_TRUE(s.put_analysis(asset_key("A", "r2"), data));
    ASSERT_TRUE(s.put_analysis(asset_key("B"), data));
    ASSERT_TRUE(s.put_analysis(file_key(file(1)), data));
    // The result is compared as a JSON value, so the order of the members in the stored text plays
    // no part.
    EXPECT_EQ(s.analysis(asset_key("A"))->value(), data);
    EXPECT_FALSE(s.analysis(asset_key("C"))->has_value());
    // Only records keyed by a photo asset carry an asset_id; the one keyed by a file has NULL
    // there.
    EXPECT_EQ(count(s, "analysis_cache WHERE asset_id IS NULL"), 1);

    // An empty list removes nothing. Clearing the whole table takes the separate call at the end.
    ASSERT_TRUE(s.invalidate_assets({}));
    EXPECT_EQ(count(s, "analysis_cache"), 4);
    // An asset without records is no error and does not keep the others in the list from being
    // removed.
    ASSERT_TRUE(s.invalidate_assets({"A", "nobody"}));
    EXPECT_EQ(count(s, "analysis_cache"), 2);  // both versions of A gone; B and the file stay
    EXPECT_TRUE(s.analysis(file_key(file(1)))->has_value());
    ASSERT_TRUE(s.invalidate_all_analysis());
    EXPECT_EQ(count(s, "analysis_cache"), 0);
}

TEST(AnalysisCache, EmptyVersionsOrAssetTextsAreRefused) {
    const Store s = memory_store();
    // Each key has exactly one empty text, so every field's check is seen by itself and no other
    // field can cause the refusal.
    AnalysisKey no_pre = asset_key("A"), no_provider = asset_key("A"), no_revision = asset_key("A");
    no_pre.preprocessing_version.clear();
    no_provider.provider.clear();
    no_revision.vision_revision.clear();
    const AnalysisKey no_asset{AnalysisIdentity::photo_asset("", "sig"), "p", "q", "r"};
    const AnalysisKey no_signature{AnalysisIdentity::photo_asset("A", ""), "p", "q", "r"};
    for (const auto& key : {no_pre, no_provider, no_revision, no_asset, no_signature}) {
        auto r = s.put_analysis(key, nlohmann::json::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: empty identifier/version");
    }
    EXPECT_EQ(count(s, "analysis_cache"), 0);
    // Written with raw SQL because put_analysis takes a parsed value and could not store a lone
    // brace. The key text is the regular one, so the lookup finds the row and fails on its data.
    exec(s, "INSERT INTO analysis_cache(key,asset_id,data) VALUES ('" + *key_text(asset_key("X")) + "','X','{')");
    EXPECT_EQ(s.analysis(asset_key("X")).error().kind, StoreError::Serialization);
}

TEST(Invalidation, FileRemovesEveryRecordOfTheObjectOnly) {
    const Store s = memory_store();
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    ASSERT_TRUE(s.put_digest(DigestKey{file(1, 99), std::string(kFull)}, hex('a')));  // changed size, same object
    ASSERT_TRUE(s.put_digest(DigestKey{file(2), kPartial}, hex('a')));
    ASSERT_TRUE(s.put_analysis(file_key(file(1, 50)), 1));
    ASSERT_TRUE(s.put_analysis(file_key(file(2)), 1));
    ASSERT_TRUE(s.put_analysis(asset_key("A"), 1));
    // Inode numbers are unique only within a device, so inode 1 on device 8 is a different file
    // and its record has to stay.
    FileIdentity other_device = file(1);
    other_device.device = 8;
    ASSERT_TRUE(s.put_digest(DigestKey{other_device, kPartial}, hex('a')));

    // Device and inode alone decide. The digests with sizes 10 and 99 and the analysis with size
    // 50 all go, which leaves the digests of inode 2 and device 8, and the analyses of inode 2 and
    // asset A.
    ASSERT_TRUE(s.invalidate_file(7, 1));
    EXPECT_EQ(count(s, "digest_cache"), 2);
    EXPECT_EQ(count(s, "analysis_cache"), 2);
    EXPECT_TRUE(s.digest(DigestKey{file(2), kPartial})->has_value());
    EXPECT_TRUE(s.analysis(asset_key("A"))->has_value());
    ASSERT_TRUE(s.invalidate_file(7, 12345));  // nothing matches
    EXPECT_EQ(count(s, "digest_cache"), 2);
}

// Each invalidation is all or nothing: a row it cannot read, or a delete that
// fails, leaves both tables as they were.
TEST(Invalidation, RollsBackWhole) {
    const Store s = memory_store();
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    ASSERT_TRUE(s.put_analysis(file_key(file(1)), 1));

    // a corrupt analysis key: the digest row already deleted comes back
    exec(s, "INSERT INTO analysis_cache(key,asset_id,data) VALUES ('{\"identity\":7}',NULL,'1')");
    auto r = s.invalidate_file(7, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Serialization);
    // The counts are those from before the call: one digest, and two analyses including the
    // corrupt one.
    EXPECT_EQ(count(s, "digest_cache"), 1);
    EXPECT_EQ(count(s, "analysis_cache"), 2);
    // Autocommit is nonzero only outside a transaction, so this checks that the failed call closed
    // the transaction it had begun.
    EXPECT_FALSE(sqlite3_get_autocommit(StoreAccess::db(s)) == 0);

    // a digest identity that is not JSON
    exec(s, "DELETE FROM analysis_cache WHERE key='{\"identity\":7}'");
    exec(s, "INSERT INTO digest_cache(key,identity,digest) VALUES ('{}','not json','x')");
    r = s.invalidate_file(7, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Serialization);
    EXPECT_EQ(count(s, "digest_cache"), 2);
    EXPECT_EQ(count(s, "analysis_cache"), 1);

    // a delete refused halfway through the list of assets
    ASSERT_TRUE(s.put_analysis(asset_key("A"), 1));
    ASSERT_TRUE(s.put_analysis(asset_key("B"), 1));
    // RAISE(ABORT) undoes only the statement that met it and leaves the transaction open. An
    // earlier delete of A therefore comes back only if invalidate_assets rolls the whole
    // transaction back.
    exec(s,
         "CREATE TRIGGER no_b BEFORE DELETE ON analysis_cache WHEN old.asset_id='B' BEGIN SELECT RAISE(ABORT,'kept'); "
         "END");
    r = s.invalidate_assets({"A", "B"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    EXPECT_TRUE(s.analysis(asset_key("A"))->has_value());
}

TEST(Invalidation, RefusedInsideAnOpenTransaction) {
    const Store s = memory_store();
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    ASSERT_TRUE(s.put_analysis(asset_key("A"), 1));
    exec(s, "BEGIN IMMEDIATE");
    // Both calls run before the first check, one after the other inside the same transaction, so
    // the second also shows that the first left it open.
    for (auto r : {s.invalidate_file(7, 1), s.invalidate_assets({"A"})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Database);
    }
    EXPECT_EQ(sqlite3_get_autocommit(StoreAccess::db(s)), 0);  // the open transaction survives
    // The COMMIT succeeds only if the transaction is still there, and the counts after it show
    // that neither refused call removed anything.
    exec(s, "COMMIT");
    EXPECT_EQ(count(s, "digest_cache"), 1);
    EXPECT_EQ(count(s, "analysis_cache"), 1);
}

}  // namespace
}  // namespace ov_store

namespace ov_store {
namespace {

// An observation batch acts here like the plain transaction in the tests above: put_digest joins
// it, and the invalidations are refused while it is open.
TEST(DigestCache, DigestsCommitOrRollBackWithTheObservationBatch) {
    const Store s = memory_store();
    ASSERT_TRUE(s.put_analysis(asset_key("A"), 1));
    ASSERT_TRUE(s.begin_observation_batch());
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    EXPECT_EQ(*s.digest_entry_count(kPartial), 1);  // reads see the batch's writes
    for (auto r : {s.invalidate_file(7, 1), s.invalidate_assets({"A"})}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Database);
    }
    // The digest leaves with the batch, while asset A was stored before the batch began and was
    // spared by the refused invalidation.
    ASSERT_TRUE(s.rollback_observation_batch());
    EXPECT_EQ(*s.digest_entry_count(kPartial), 0);
    EXPECT_TRUE(s.analysis(asset_key("A"))->has_value());

    // The same put again, this time committed: beginning a new batch after a rollback has to work
    // on the same store.
    ASSERT_TRUE(s.begin_observation_batch());
    ASSERT_TRUE(s.put_digest(DigestKey{file(1), kPartial}, hex('a')));
    ASSERT_TRUE(s.commit_observation_batch());
    EXPECT_EQ(*s.digest_entry_count(kPartial), 1);
}

}  // namespace
}  // namespace ov_store
