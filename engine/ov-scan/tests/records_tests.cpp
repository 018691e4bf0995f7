/*
 * Pins the JSON form of the scan records: the exact bytes written, the texts the readers accept or
 * refuse, and parts of the error messages. The sample builders and the string constants are twins,
 * so changing a value in one needs the same change in the other. Events go through write_event and
 * read_event, while identities, cache entries, snapshots and requests go through ov_json::read and
 * ov_json::write directly. The last two tests cover the cancel flag shared between copies and the
 * range of the default hash concurrency.
 */
#include <ov_scan/records.hpp>

#include <gtest/gtest.h>

#include <string>

namespace ov_scan {
namespace {

// Has to agree field by field with kRecordIdentity, which spells out the same values as JSON.
FileIdentity sample_identity() {
    FileIdentity id;
    id.device = 2049;
    id.inode = 12;
    // Octal here, decimal in the JSON: 0100644 is 32768 + 420 = 33188.
    id.mode = 0100644;
    id.links = 1;
    id.size = 10;
    id.modified = 1700000000;
    id.nanos = 5;
    // A negative time shows that this field is signed and is written with its minus sign.
    id.changed = -1;
    id.change_nanos = 6;
    id.flags = 0;
    return id;
}

// Key order matters, because the writer's output is compared with this as a plain string.
const std::string kRecordIdentity =
    R"({"device":2049,"inode":12,"mode":33188,"links":1,"size":10,"modified":1700000000,"nanos":5,)"
    R"("changed":-1,"changeNanos":6,"flags":0})";
// Left open on purpose: it ends in a comma, and each case appends its own "type" part and the
// closing brace. The job id and elapsed time are the ones event() sets.
const std::string kEnvelope = R"({"protocolVersion":1,"jobId":"job-1","elapsedMs":7,)";
const std::string kDigest = std::string(64, 'a');

// The numbers run from 1 to 11 without a repeat and the two booleans differ, so a writer or reader
// that swapped two fields would fail the comparison.
ScanSummary sample_summary() {
    ScanSummary s;
    s.files = 1;
    s.directories = 2;
    s.skipped = 3;
    s.bytes_read = 4;
    s.partial_hashes = 5;
    s.full_hashes = 6;
    s.cache_hits = 7;
    s.partial_cache_hits = 8;
    s.duplicate_groups = 9;
    s.elapsed_ms = 10;
    s.cancelled = true;
    s.coverage_complete = false;
    s.metadata_bytes = 11;
    return s;
}

// Wraps a payload in the envelope that kEnvelope spells out. The protocol version is not set here,
// so the default of ScanEvent has to be 1 for the texts to match.
ScanEvent event(EventData::Variant data) {
    ScanEvent e;
    e.job_id = "job-1";
    e.elapsed_ms = 7;
    e.data.value = std::move(data);
    return e;
}

TEST(ScanRecords, IdentityHasItsExactBytes) {
    EXPECT_EQ(identity_json(sample_identity()), kRecordIdentity);
    FileIdentity big = sample_identity();
    // The largest unsigned 64-bit value has to come out in full digits, neither rounded nor turned
    // negative.
    big.device = UINT64_MAX;
    big.flags = kDatalessFlag;
    // 31 characters cover the whole first field: 10 for the brace, key and colon, 20 digits and
    // the comma.
    EXPECT_EQ(identity_json(big).substr(0, 31), R"({"device":18446744073709551615,)");
    // The closing brace in the searched text also pins "flags" as the last key. The flag is 2^30,
    // so it prints as 1073741824.
    EXPECT_NE(identity_json(big).find(R"("flags":1073741824})"), std::string::npos);
}

TEST(ScanRecords, EveryEventFormHasItsExactBytes) {
    const ScanFile file{"/r/a.txt", sample_identity()};
    const std::string file_json = R"({"path":"/r/a.txt","identity":)" + kRecordIdentity + "}";
    TreeSnapshot snap{sample_identity(), kDigest, 4096, 1};
    // The full digest is empty to show that the key is still written, as "", and not left out.
    DigestCacheEntry entry{sample_identity(), kDigest, "", std::string(kDigestVersion)};

    struct Case {
        ScanEvent event;
        std::string text;
    };
    // Holds one case for each event form. The skipped path contains quotes, so that case also
    // checks escaping in both directions.
    const Case cases[] = {
        {event(EventData::Phase{"metadata"}), kEnvelope + R"("type":"phase","phase":"metadata"})"},
        {event(EventData::File{file}), kEnvelope + R"("type":"file","file":)" + file_json + "}"},
        {event(EventData::Directory{file}), kEnvelope + R"("type":"directory","file":)" + file_json + "}"},
        {event(EventData::Snapshot{"/r/a.txt", snap, ParentChain({file})}),
         kEnvelope + R"("type":"snapshot","path":"/r/a.txt","snapshot":{"root":)" + kRecordIdentity + R"(,"fingerprint":")" +
             kDigest + R"(","bytes":4096,"count":1},"parents":[)" + file_json + "]}"},
        {event(EventData::Skipped{"/r/\"q\"", "Symlink excluded", false}),
         kEnvelope +
             R"("type":"skipped","path":"/r/\"q\"","reason":"Symlink excluded","sizeReclaimableLocally":false})"},
        {event(EventData::DigestCache{entry}),
         kEnvelope + R"("type":"digestCache","entry":{"identity":)" + kRecordIdentity + R"(,"partialDigest":")" + kDigest +
             R"(","fullDigest":"","digestVersion":"blake3-full-v1:partial-first-last-65536-v1"}})"},
        {event(EventData::DuplicateGroup{kDigest, {file, file}, true}),
         kEnvelope + R"("type":"duplicateGroup","digest":")" + kDigest + R"(","members":[)" + file_json + "," +
             file_json + R"(],"requiresCleanupRevalidation":true})"},
        {event(EventData::Progress{128, 0}), kEnvelope + R"("type":"progress","processed":128,"bytesRead":0})"},
        {event(EventData::Finished{sample_summary()}),
         kEnvelope + R"("type":"finished","summary":{"files":1,"directories":2,"skipped":3,"bytesRead":4,)"
                     R"("partialHashes":5,"fullHashes":6,"cacheHits":7,"partialCacheHits":8,"duplicateGroups":9,)"
                     R"("elapsedMs":10,"cancelled":true,"coverageComplete":false,"metadataBytes":11}})"},
    };
    // Both directions start from the fixed data: the event is written and compared with the text,
    // then the text itself is read back, not the writer's output. A mistake shared by writer and
    // reader therefore can't cancel itself out.
    for (const auto& c : cases) {
        auto text = write_event(c.event);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.text);
        auto back = read_event(c.text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.event) << c.text;
    }
}

// Here "bytesRead" and an unknown nested value come before "type", so the reader has to cope with
// payload fields before it knows which form they belong to. The result is Progress{2, 3}, filled
// by key name and not by position in the text.
TEST(ScanRecords, EventKeysAreReadInAnyOrderAndUnknownOnesPassedOver) {
    auto back = read_event(
        R"({"bytesRead":3,"extra":{"deep":[1,2]},"type":"progress","elapsedMs":1,"processed":2,"jobId":"j","protocolVersion":1})");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->job_id, "j");
    EXPECT_EQ(std::get<EventData::Progress>(back->data.value), (EventData::Progress{2, 3}));
}

TEST(ScanRecords, MalformedEventsAreRefused) {
    // A valid envelope without a type. Cases that append to it test the payload, and those that
    // spell out their own text test the envelope.
    const std::string head = R"({"protocolVersion":1,"jobId":"j","elapsedMs":1,)";
    struct Case {
        std::string text;
        std::string error_part;
    };
    // Each case breaks one rule and names a part of the expected message. 4294967296 is 2^32, one
    // more than a u32 holds. A number is not taken for a boolean, nor a fraction for an integer.
    const Case cases[] = {
        {head + R"("processed":1,"bytesRead":2})", "missing field `type`"},
        {head + R"("type":"progress","type":"progress","processed":1,"bytesRead":2})", "duplicate field `type`"},
        {head + R"("type":"walk"})", "unknown variant `walk`, expected one of `phase`, `file`"},
        {head + R"("type":7})", "expected variant identifier"},
        {head + R"("type":"progress","processed":1})",
         "missing field `bytesRead` in struct variant EventData::Progress"},
        {head + R"("type":"progress","processed":1,"processed":1,"bytesRead":2})",
         "duplicate field `processed` in struct variant EventData::Progress"},
        {head + R"("type":"progress","processed":-1,"bytesRead":2})", "expected u64"},
        {head + R"("type":"progress","processed":1.5,"bytesRead":2})", "expected u64"},
        {R"({"protocolVersion":1,"jobId":"j","type":"phase","phase":"metadata"})", "missing field `elapsedMs`"},
        {R"({"protocolVersion":4294967296,"jobId":"j","elapsedMs":1,"type":"phase","phase":"metadata"})",
         "expected u32"},
        {R"({"protocolVersion":1,"jobId":"j","jobId":"k","elapsedMs":1,"type":"phase","phase":"m"})",
         "duplicate field `jobId` in struct ScanEvent"},
        {head + R"("type":"skipped","path":"/a","reason":"r","sizeReclaimableLocally":0})", "expected a boolean"},
        {head + R"("type":"phase","phase":"m"} trailing)", ""},
        {"[1]", "struct ScanEvent"},
    };
    for (const auto& c : cases) {
        auto back = read_event(c.text);
        ASSERT_FALSE(back) << c.text;
        // An empty error_part is found in any message, so the trailing text case asks just for a
        // refusal and the position checked next.
        EXPECT_NE(back.error().find(c.error_part), std::string::npos) << c.text << "\n-> " << back.error();
        // Each refusal also has to say where in the text it happened, including those for a
        // missing field.
        EXPECT_NE(back.error().find(" at line "), std::string::npos) << back.error();
    }
}

TEST(ScanRecords, IdentityReadingIsStrict) {
    // "flags" is the one identity key that may be absent, and it then reads as 0. The negative
    // "modified" shows that times are signed.
    auto without_flags = ov_json::read<FileIdentity>(
        R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified":-6,"nanos":7,"changed":8,"changeNanos":9})");
    ASSERT_TRUE(without_flags) << without_flags.error();
    EXPECT_EQ(without_flags->flags, 0u);
    EXPECT_EQ(without_flags->modified, -6);

    const char* required[] = {"device",   "inode", "mode",    "links",      "size",
                              "modified", "nanos", "changed", "changeNanos"};
    // Leaves out one required key per round and expects the error to name that key, which proves
    // that none of the nine has a silent default.
    for (const char* key : required) {
        std::string text = "{";
        for (const char* other : required)
            if (std::string(other) != key) text += "\"" + std::string(other) + "\":1,";
        // "flags" always comes last, so the comma after the preceding key is valid JSON whichever
        // key was left out.
        text += "\"flags\":0}";
        auto back = ov_json::read<FileIdentity>(text);
        ASSERT_FALSE(back) << key;
        EXPECT_NE(back.error().find("missing field `" + std::string(key) + "` in struct FileIdentity"),
                  std::string::npos)
            << back.error();
    }

    struct Case {
        const char* text;
        const char* error_part;
    };
    // The bounds are tested one step outside: 4294967296 is 2^32 for a u32, and
    // 9223372036854775808 is 2^63 for an i64. 5.0 is refused although its value is whole, and so
    // is a number in quotes.
    const Case cases[] = {
        {R"({"device":1,"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified":6,"nanos":7,"changed":8,"changeNanos":9})",
         "duplicate field `device`"},
        {R"({"device":-1,"inode":2,"mode":3,"links":4,"size":5,"modified":6,"nanos":7,"changed":8,"changeNanos":9})",
         "expected u64"},
        {R"({"device":1,"inode":2,"mode":4294967296,"links":4,"size":5,"modified":6,"nanos":7,"changed":8,"changeNanos":9})",
         "expected u32"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified":9223372036854775808,"nanos":7,"changed":8,"changeNanos":9})",
         "expected i64"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":"5","modified":6,"nanos":7,"changed":8,"changeNanos":9})",
         "expected u64"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":5.0,"modified":6,"nanos":7,"changed":8,"changeNanos":9})",
         "expected u64"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified":6,"nanos":7,"changed":8,"changeNanos":9,"flags":-1})",
         "expected u32"},
    };
    for (const auto& c : cases) {
        auto back = ov_json::read<FileIdentity>(c.text);
        ASSERT_FALSE(back) << c.text;
        EXPECT_NE(back.error().find(c.error_part), std::string::npos) << back.error();
    }

    // Strictness covers known keys; an extra one such as "atime" is passed over.
    auto unknown = ov_json::read<FileIdentity>(
        R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified":6,"nanos":7,"changed":8,"changeNanos":9,"atime":1})");
    EXPECT_TRUE(unknown);
}

// Flags take part in equality, so a file that turns dataless counts as changed even when its other
// fields stay the same. TreeSnapshot compares its root identity too and inherits this.
TEST(ScanRecords, IdentitiesDifferingOnlyInFlagsAreNotEqual) {
    FileIdentity a = sample_identity();
    FileIdentity b = a;
    EXPECT_EQ(a, b);
    b.flags = kDatalessFlag;
    EXPECT_NE(a, b);
    EXPECT_TRUE(b.dataless());
    TreeSnapshot s1{a, kDigest, 1, 1};
    TreeSnapshot s2{b, kDigest, 1, 1};
    EXPECT_NE(s1, s2);
}

TEST(ScanRecords, RecordsTakeTheirNamedDefaults) {
    // "fullDigest" may be absent and reads as empty, while "partialDigest" is required. A foreign
    // digest version is still read as it stands; the reader does not judge it.
    auto entry = ov_json::read<DigestCacheEntry>(R"({"identity":)" + kRecordIdentity + R"(,"partialDigest":")" + kDigest +
                                                 R"(","digestVersion":"other"})");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->full_digest, "");
    EXPECT_EQ(entry->digest_version, "other");
    auto no_partial = ov_json::read<DigestCacheEntry>(R"({"identity":)" + kRecordIdentity + R"(,"digestVersion":"v"})");
    ASSERT_FALSE(no_partial);
    EXPECT_NE(no_partial.error().find("missing field `partialDigest` in struct DigestCacheEntry"), std::string::npos);

    // Gives the two required keys and one that must have no effect: "recoveryRoot" is accepted in
    // the text but leaves recovery_root empty.
    auto request = ov_json::read<ScanRequest>(R"({"jobId":"j","roots":["/a","/b"],"recoveryRoot":"/x/.Trash/y"})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->protocol_version, 1u);
    EXPECT_EQ(request->roots, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(request->digest_cache.empty());
    EXPECT_EQ(request->hash_concurrency, default_hash_concurrency());
    EXPECT_EQ(request->queue_capacity, 32u);
    EXPECT_EQ(request->minimum_bytes, 1u);
    EXPECT_FALSE(request->force_portable_walker);
    EXPECT_FALSE(request->home);
    EXPECT_FALSE(request->history);
    EXPECT_TRUE(request->generated_roots.empty());
    EXPECT_FALSE(request->recovery_root);

    // In turn: no job id, no roots, a negative capacity and a repeated job id. An empty list of
    // roots is not an error in itself, as the key just has to be present.
    EXPECT_FALSE(ov_json::read<ScanRequest>(R"({"roots":[]})"));
    EXPECT_FALSE(ov_json::read<ScanRequest>(R"({"jobId":"j"})"));
    EXPECT_FALSE(ov_json::read<ScanRequest>(R"({"jobId":"j","roots":[],"queueCapacity":-1})"));
    EXPECT_FALSE(ov_json::read<ScanRequest>(R"({"jobId":"j","roots":[],"jobId":"k"})"));

    // Renames one key at a time, for example "bytes" to "xbytes". The value stays and the new name
    // is an unknown key, so a refusal shows that the original key is required.
    for (const char* key : {"root", "fingerprint", "bytes", "count"}) {
        std::string text = ov_json::write(TreeSnapshot{sample_identity(), kDigest, 1, 2}).value();
        // The quotes and colon make the search match a whole key and not a part of a longer one.
        const std::string needle = "\"" + std::string(key) + "\":";
        auto at = text.find(needle);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, needle.size(), "\"x" + std::string(key) + "\":");
        EXPECT_FALSE(ov_json::read<TreeSnapshot>(text)) << key;
    }
    EXPECT_FALSE(ov_json::read<ScanFile>(R"({"path":"/a"})"));
}

TEST(ScanRecords, RequestWritesOnlyPresentOptionalKeys) {
    ScanRequest r;
    r.job_id = "j";
    r.roots = {"/a"};
    // Set to a fixed number so that the expected text does not depend on the default concurrency.
    r.hash_concurrency = 4;
    // This field stays inside the process: the writer leaves it out even when it is set, and the
    // reader ignores its key.
    r.recovery_root = "/never/written";
    EXPECT_EQ(ov_json::write(r).value(),
              R"({"protocolVersion":1,"jobId":"j","roots":["/a"],"digestCache":[],"hashConcurrency":4,)"
              R"("queueCapacity":32,"minimumBytes":1,"forcePortableWalker":false,"generatedRoots":[]})");
    // "home" was absent from the text above while it was unset. Once set, it has to survive a
    // round trip.
    r.home = "/home/u";
    auto back = ov_json::read<ScanRequest>(ov_json::write(r).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->home, "/home/u");
    EXPECT_FALSE(back->recovery_root);
}

// The byte 0xff can't occur in UTF-8. Writing such a path gives an error instead of a replaced
// character, so callers have to check the result before using it.
TEST(ScanRecords, PathsThatAreNotUtf8CannotBeWritten) {
    auto text = write_event(event(EventData::Skipped{"/r/\xff", "x", false}));
    EXPECT_FALSE(text);
}

// A copy made before the cancel sees it, because copies refer to the same flag. A second cancel
// changes nothing, and a newly built object starts with a flag of its own.
TEST(Cancellation, CopiesShareOneFlagThatStaysSet) {
    Cancellation a;
    Cancellation b = a;
    EXPECT_FALSE(b.is_cancelled());
    a.cancel();
    a.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(Cancellation{}.is_cancelled());
}

// Both bounds are allowed values, so a machine with a single core still gets one thread.
TEST(DefaultHashConcurrency, StaysWithinOneAndThirtyTwo) {
    auto n = default_hash_concurrency();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 32u);
}

}  // namespace
}  // namespace ov_scan
