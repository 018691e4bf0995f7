/*
 * Keeps file digests in the digest_cache table under the JSON text of their key, and answers
 * lookups, counts and listings by digest version. A key's text is both its identity in the table
 * and the source it is decoded from, so writes and lookups have to spell it the same way. The pair
 * walks match a partial digest with the full one of the same key by changing only the version
 * inside that text. invalidate_file removes a file's entries here and in analysis_cache within one
 * transaction.
 */
#include <nlohmann/json.hpp>

#include "ov_base/hex.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cache_keys.hpp"
#include "store_impl.hpp"

namespace ov_store {

// put_digest and digest both reach the table through this text, so a change to its form would
// leave stored rows unfindable.
std::expected<std::string, std::string> key_text(const DigestKey& key) { return ov_json::write(key); }

namespace {

// An existing row keeps its identity and its rowid and takes only the new digest, so writing a key
// again does not move it in the listings ordered by rowid.
constexpr std::string_view kPutDigest =
    "INSERT INTO digest_cache(key,identity,digest) VALUES (?1,?2,?3) ON CONFLICT(key) DO UPDATE SET "
    "digest=excluded.digest";
constexpr std::string_view kDigestByKey = "SELECT digest FROM digest_cache WHERE key=?1";
// Descending rowid puts later inserts first, so the limit cuts off the older entries.
constexpr std::string_view kDigestEntries =
    "SELECT key,digest FROM digest_cache WHERE json_extract(key,'$.digest_version')=?1 ORDER BY rowid DESC LIMIT ?2";
// The full record's key is the partial key with its version replaced; SQLite
// renders JSON in the same compact form as our key writer.
constexpr std::string_view kDigestPairs =
    "\n    SELECT partial.key,partial.digest,full.digest FROM digest_cache AS partial"
    "\n    LEFT JOIN digest_cache AS full ON full.key=json_set(partial.key,'$.digest_version',?2)"
    "\n    WHERE json_extract(partial.key,'$.digest_version')=?1"
    "\n    ORDER BY partial.rowid DESC LIMIT ?3";
// The scans have no WHERE clause: the device and inode are inside JSON text and are compared after
// decoding, in invalidate_file.
constexpr std::string_view kDigestScan = "SELECT key,identity FROM digest_cache";
constexpr std::string_view kAnalysisScan = "SELECT key FROM analysis_cache";

const StoreError kEmptyVersion = StoreError::invalid("empty identifier/version");

// Turns the writer's plain text error into a StoreError, so callers can pass it on.
template <class K>
Result<std::string> key_text_of(const K& key) {
    auto t = key_text(key);
    if (!t) return std::unexpected(StoreError::serialization(t.error()));
    return std::move(*t);
}

}  // namespace

// The statement must take the key as its only parameter, ?1. The first failure stops the loop with
// earlier keys already deleted, so a caller that needs all or nothing wraps this in a transaction,
// as invalidate_file does. An empty list does nothing.
Result<void> delete_keys(sqlite3* db, const char* sql, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        auto st = sql::prepare(db, sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, key); !r) return r;
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// The version and the digest's form are checked before anything is written. The identity goes into
// its own column as well, which lets invalidate_file compare files without decoding the whole key.
Result<void> Store::put_digest(const DigestKey& key, std::string_view digest) const {
    if (key.digest_version.empty()) return std::unexpected(kEmptyVersion);
    if (!ov_base::is_hex_digest(digest)) return std::unexpected(StoreError::invalid("expected full BLAKE3 digest"));
    auto text = key_text_of(key);
    if (!text) return std::unexpected(text.error());
    auto identity = write_record(key.identity);
    if (!identity) return std::unexpected(identity.error());
    auto st = impl_->cached(kPutDigest);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return r;
    if (auto r = st->bind(2, *identity); !r) return r;
    if (auto r = st->bind(3, digest); !r) return r;
    return st->run();
}

// An empty optional means the key is not stored; a failure comes back as an error, so callers can
// tell a miss from a broken read.
Result<std::optional<std::string>> Store::digest(const DigestKey& key) const {
    auto text = key_text_of(key);
    if (!text) return std::unexpected(text.error());
    auto st = impl_->cached(kDigestByKey);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto digest = st->text(0);
    if (!digest) return std::unexpected(digest.error());
    // SQLite's column text lasts only until the statement moves on or is reset, hence the copy.
    return std::optional<std::string>(std::string(*digest));
}

Result<std::int64_t> Store::digest_entry_count(std::string_view digest_version) const {
    auto st =
        sql::prepare(impl_->db, "SELECT count(*) FROM digest_cache WHERE json_extract(key,'$.digest_version')=?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, digest_version); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // count(*) gives one row even when nothing matches, with 0 in it, so a missing row is an error
    // and not an empty count.
    if (!*row) return std::unexpected(StoreError::database("query returned no rows"));
    return st->integer(0);
}

// Later inserts come first, at most limit of them, and a limit of 0 gives an empty list. A key
// that does not decode is reported as an error, not skipped.
Result<std::vector<std::pair<DigestKey, std::string>>> Store::digest_entries(std::string_view digest_version,
                                                                             std::uint32_t limit) const {
    auto st = impl_->cached(kDigestEntries);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, digest_version); !r) return std::unexpected(r.error());
    // Widening from unsigned keeps the value from turning negative, which SQLite would take as no
    // limit.
    if (auto r = st->bind(2, static_cast<std::int64_t>(limit)); !r) return std::unexpected(r.error());
    using Entry = std::pair<DigestKey, std::string>;
    return sql::collect_rows<Entry>(*st, [](const sql::Statement& row) -> Result<Entry> {
        auto key_text = row.text(0);
        if (!key_text) return std::unexpected(key_text.error());
        auto key = decode_record<DigestKey>(*key_text);
        if (!key) return std::unexpected(key.error());
        auto digest = row.text(1);
        if (!digest) return std::unexpected(digest.error());
        return Entry(std::move(*key), std::string(*digest));
    });
}

namespace {

// Walks the pair query; `on_row` gets the key's decoded record or its decoding
// error, and returns false to stop.
template <class OnRow>
Result<void> walk_digest_pairs(Store::Impl& s, std::string_view partial_version, std::string_view full_version,
                               std::uint32_t limit, OnRow&& on_row) {
    auto st = s.cached(kDigestPairs);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, partial_version); !r) return r;
    if (auto r = st->bind(2, full_version); !r) return r;
    if (auto r = st->bind(3, static_cast<std::int64_t>(limit)); !r) return r;
    return sql::each_row(*st, [&](const sql::Statement& row) -> Result<bool> {
        auto key_text = row.text(0);
        if (!key_text) return std::unexpected(key_text.error());
        auto partial = row.text(1);
        if (!partial) return std::unexpected(partial.error());
        // Stays empty when the LEFT JOIN found no full digest for the key; the partial one is
        // still handed on.
        std::optional<std::string_view> full;
        if (!row.is_null(2)) {
            auto f = row.text(2);
            if (!f) return std::unexpected(f.error());
            full = *f;
        }
        // A key that does not decode is passed on as it is, so each caller decides what it means.
        // The digests are views into the current row and are good only during the call.
        return on_row(decode_record<DigestKey>(*key_text), *partial, full);
    });
}

}  // namespace

// Stops with an error at the first key that does not decode; otherwise goes on to the end of the
// limited rows, as the visitor has no say in stopping.
Result<void> Store::visit_digest_pairs(std::string_view partial_version, std::string_view full_version,
                                       std::uint32_t limit, const DigestPairVisitor& visitor) const {
    return walk_digest_pairs(*impl_, partial_version, full_version, limit,
                             [&](Result<DigestKey> key, std::string_view partial, auto full) -> Result<bool> {
                                 if (!key) return std::unexpected(key.error());
                                 visitor(*key, partial, full);
                                 return true;
                             });
}

// Unlike visit_digest_pairs, an undecodable key does not end the walk by itself: the visitor gets
// a null key with the digests, and its own result decides whether to go on.
Result<void> Store::export_digest_pairs(std::string_view partial_version, std::string_view full_version,
                                        std::uint32_t limit, const DigestExportVisitor& visitor) const {
    return walk_digest_pairs(*impl_, partial_version, full_version, limit,
                             [&](Result<DigestKey> key, std::string_view partial, auto full) -> Result<bool> {
                                 // The pointer refers to this call's decoded key, so the visitor
                                 // must not keep it.
                                 return visitor(key ? &*key : nullptr, partial, full);
                             });
}

// Drops what is cached for a file under any version, matching on device and inode alone. Both
// tables are handled before the single commit, and an error in either returns without reaching it.
Result<void> Store::invalidate_file(std::uint64_t device, std::uint64_t inode) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> keys;
    {
        // Keys are gathered first and deleted after the scan, so the table does not change under
        // the statement that reads it.
        auto st = impl_->cached(kDigestScan);
        if (!st) return std::unexpected(st.error());
        auto walked = sql::each_row(*st, [&](const sql::Statement& row) -> Result<void> {
            auto text = row.text(1);
            if (!text) return std::unexpected(text.error());
            auto identity = decode_record<FileIdentity>(*text);
            // An identity that cannot be decoded might belong to this very file, so it ends the
            // call instead of being passed over.
            if (!identity) return std::unexpected(identity.error());
            if (identity->device != device || identity->inode != inode) return {};
            auto key = row.text(0);
            if (!key) return std::unexpected(key.error());
            keys.emplace_back(*key);
            return {};
        });
        if (!walked) return walked;
    }
    if (auto r = delete_keys(impl_->db, "DELETE FROM digest_cache WHERE key=?1", keys); !r) return r;
    // The list is used again for the other table and must not carry the digest keys into it.
    keys.clear();
    {
        auto st = impl_->cached(kAnalysisScan);
        if (!st) return std::unexpected(st.error());
        // This scan reads no identity column, so the whole key is decoded to reach the file inside
        // it.
        auto walked = sql::each_row(*st, [&](const sql::Statement& row) -> Result<void> {
            auto text = row.text(0);
            if (!text) return std::unexpected(text.error());
            auto key = decode_record<AnalysisKey>(*text);
            if (!key) return std::unexpected(key.error());
            // Null when the key's identity is not a file; such entries are kept.
            const auto* file = key->identity.as_file();
            if (file && file->identity.device == device && file->identity.inode == inode) keys.emplace_back(*text);
            return {};
        });
        if (!walked) return walked;
    }
    if (auto r = delete_keys(impl_->db, "DELETE FROM analysis_cache WHERE key=?1", keys); !r) return r;
    return tx->commit();
}

}  // namespace ov_store
