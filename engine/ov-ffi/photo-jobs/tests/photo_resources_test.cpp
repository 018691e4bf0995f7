/*
 * Drives the resource streams of an asset from begin through chunks and end to finish, and checks
 * the digest, the stored member and every refusal on the way. The fixture opens a photo job "p1",
 * since streams are taken only for a running one. A test stages a manifest, streams the contents
 * under the manifest's indices as keys, and then finishes. Finishing uses up the streams whether
 * it succeeds or not, so each attempt needs new ones.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_support.hpp"

namespace ov_ffi::runtime::photo_testing {
namespace {

// The constants in the source are local to it, so the messages are spelled out here, and a change
// to the wording there fails these tests.
constexpr std::string_view kIncompleteBundle = "Incomplete resource bundle cannot prove an exact duplicate";
constexpr std::string_view kChanged = "Resource manifest is incomplete or changed";
// BLAKE3 of "abc" and of nothing, and of the bundle of two "abc" of type 1 and
// one empty resource of type 2 (b3sum).
const std::string kAbc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
const std::string kEmpty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
// The hashed text is [[1,3,kAbc],[1,3,kAbc],[2,0,kEmpty]] with the digests in quotes and no
// spaces; a change to the order, the separators or the fields gives another digest.
const std::string kBundle = "493328b36ca5b9bc23296c72ea8834b5376df0809a736b5bd36be2b8e3af5705";

// Only a view of the text, which must stay alive during the call.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The index goes into the manifest as a number and, in decimal, serves as the key of the stream.
struct Resource {
    std::uint64_t index;
    std::int32_t type;
    std::string content;
};

class PhotoResources : public PhotoEngine {
protected:
    void SetUp() override {
        PhotoEngine::SetUp();
        begin("p1");
    }

    // Stages the asset's metadata with a manifest of `resources`.
    void stage(const std::string& asset, const std::vector<Resource>& resources, json extra = json::object()) {
        json manifest = json::array();
        for (const auto& r : resources)
            manifest.push_back({{"index", r.index}, {"type", r.type}, {"uti", "public.jpeg"}});
        json record = {{"mediaType", 1}, {"resources", manifest}};
        record.update(extra);
        // The member has to be stored before finish, which refuses an asset it cannot find.
        with_engine([&](Engine& e) { ASSERT_TRUE(photo_jobs::put(e.store, "p1", asset, record).has_value()); });
    }

    // Streams every resource in `chunk`-byte pieces, in the given order.
    void stream(const std::string& asset, const std::vector<Resource>& resources, std::size_t chunk) {
        for (const auto& r : resources) {
            const std::string key = std::to_string(r.index);
            ASSERT_EQ(error_of(resource_begin("p1", asset, key, r.type)), "");
            // Empty content sends no chunk at all, only begin and end. The last piece is cut to
            // what is left, so "abc" goes out as three chunks at size 1 and as one at size 64. The
            // size must not be 0, or the loop would not advance.
            for (std::size_t at = 0; at < r.content.size(); at += chunk)
                ASSERT_EQ(error_of(resource_chunk(
                              "p1", asset, key, bytes(r.content).subspan(at, std::min(chunk, r.content.size() - at)))),
                          "");
            ASSERT_EQ(error_of(resource_end("p1", asset, key)), "");
        }
    }

    std::string finish(const std::string& asset, std::uint32_t count) {
        return error_of(finish_resources("p1", asset, count));
    }
};

// Two assets hold the same three resources under other indices, in another order and in chunks of
// another size. Both must get the same digest, as that is what marks them as exact copies.
TEST_F(PhotoResources, OneDigestWhateverTheIndicesOrderAndChunks) {
    const std::vector<Resource> first = {{0, 1, "abc"}, {1, 2, ""}, {2, 1, "abc"}};
    const std::vector<Resource> second = {{7, 2, ""}, {3, 1, "abc"}, {5, 1, "abc"}};
    stage("a", first);
    stage("b", second);
    stream("a", first, 1);
    stream("b", second, 64);
    ASSERT_EQ(finish("a", 3), "");
    ASSERT_EQ(finish("b", 3), "");
    for (const char* asset : {"a", "b"}) {
        const json m = member("p1", asset).value();
        EXPECT_EQ(m["bundleDigest"], kBundle);
        EXPECT_EQ(m["bundleComplete"], true);
        // The sum of 3, 0 and 3 bytes.
        EXPECT_EQ(m["bytes"], 6);
        EXPECT_EQ(m["bytesKnown"], true);
        // Finishing adds its fields to the staged record and leaves the manifest in it.
        EXPECT_EQ(m["resources"].size(), 3u);
    }
    const auto evs = events("p1");
    EXPECT_NE(
        std::find(evs.begin(), evs.end(),
                  json({{"type", "photoResourceComplete"}, {"assetId", "b"}, {"phase", "hashing"}, {"bytes", 6}})),
        evs.end());
    // the second copy writes the exact preview
    EXPECT_TRUE(
        with_engine([](Engine& e) { return e.store.finding("p1", "partial-exact-" + kBundle).value().has_value(); }));
}

// Sends an explicit chunk of no bytes, where stream() would send none; it must be accepted and
// leave the size at 0.
TEST_F(PhotoResources, AnEmptyStreamHashesNothing) {
    stage("a", {{0, 1, ""}});
    ASSERT_EQ(error_of(resource_begin("p1", "a", "0", 1)), "");
    ASSERT_EQ(error_of(resource_chunk("p1", "a", "0", {})), "");
    ASSERT_EQ(error_of(resource_end("p1", "a", "0")), "");
    ASSERT_EQ(finish("a", 1), "");
    EXPECT_EQ(member("p1", "a").value()["bytes"], 0);
    // A finished asset gives up its place in the table.
    EXPECT_EQ(stream_entries(), 0u);
}

// At most 128 assets may have streams at once, and at most 32 streams may belong to one asset.
TEST_F(PhotoResources, TableLimits) {
    for (int i = 0; i < 128; ++i) ASSERT_EQ(error_of(resource_begin("p1", "a" + std::to_string(i), "0", 1)), "");
    EXPECT_EQ(error_of(resource_begin("p1", "a128", "0", 1)), "Too many concurrent resource streams");
    // The first loop already opened key "0" of "a0", so keys 1 to 31 fill it up to 32 and the next
    // one is refused.
    for (int k = 1; k < 32; ++k) ASSERT_EQ(error_of(resource_begin("p1", "a0", std::to_string(k), 1)), "") << k;
    EXPECT_EQ(error_of(resource_begin("p1", "a0", "32", 1)), "Duplicate/oversized resource manifest");
    // This asset has only one stream; here the same message stands for a key that is already open.
    EXPECT_EQ(error_of(resource_begin("p1", "a1", "0", 1)), "Duplicate/oversized resource manifest");
    // Aborting one asset frees its place, so the one refused above now fits.
    ASSERT_EQ(error_of(abort_resources("p1", "a1")), "");
    EXPECT_EQ(error_of(resource_begin("p1", "a128", "0", 1)), "");
    EXPECT_EQ(error_of(abort_resources("p1", "never")), "");
}

// Follows one stream through its states: unknown before begin, open for chunks, and closed to both
// chunks and a second end once it has ended.
TEST_F(PhotoResources, StreamStates) {
    EXPECT_EQ(error_of(resource_chunk("p1", "a", "0", bytes("x"))), "Unknown resource");
    EXPECT_EQ(error_of(resource_end("p1", "a", "0")), "Unknown resource");
    ASSERT_EQ(error_of(resource_begin("p1", "a", "0", 1)), "");
    EXPECT_EQ(error_of(resource_chunk("p1", "a", "1", bytes("x"))), "Unknown resource");
    with_engine([](Engine& e) {
        // The count is set by hand, as no test could send that many bytes.
        e.photo_jobs.resources.set_byte_count_for_tests("p1", "a", "0", std::numeric_limits<std::uint64_t>::max() - 1);
    });
    // Two more bytes would pass the 64-bit maximum by one. The refused chunk must not be counted,
    // because the single byte sent next has to fit exactly.
    EXPECT_EQ(error_of(resource_chunk("p1", "a", "0", bytes("xy"))), "Resource too large");
    EXPECT_EQ(error_of(resource_chunk("p1", "a", "0", bytes("x"))), "");
    ASSERT_EQ(error_of(resource_end("p1", "a", "0")), "");
    EXPECT_EQ(error_of(resource_chunk("p1", "a", "0", bytes("x"))), "Resource already completed");
    EXPECT_EQ(error_of(resource_end("p1", "a", "0")), "Resource already completed");

    // a paused job takes no bytes, but its streams still end
    ASSERT_EQ(error_of(resource_begin("p1", "b", "0", 1)), "");
    // The stream of "b" was opened while the job still ran, so its end below is the case that
    // needs no running job.
    with_engine(
        [](Engine& e) { ASSERT_TRUE(e.store.transition_job("p1", ov_store::JobStatus::Paused, false).has_value()); });
    EXPECT_EQ(error_of(resource_chunk("p1", "b", "0", bytes("x"))), kJobInactive);
    EXPECT_EQ(error_of(resource_begin("p1", "c", "0", 1)), kJobInactive);
    EXPECT_EQ(error_of(resource_end("p1", "b", "0")), "");
}

TEST_F(PhotoResources, StreamsOnlyForARunningPhotoJob) {
    job_in("fs", "filesystem", ov_store::JobStatus::Running);
    EXPECT_EQ(error_of(resource_begin("fs", "a", "0", 1)), kJobInactive);
    // The refusal comes before the table is touched, so no entry is left behind.
    EXPECT_EQ(stream_entries(), 0u);
}

// Each row stages one record and sends one empty stream with key "0" and type 1, so the row's
// manifest, count or source decides the outcome. The last row is the one that succeeds: a folder
// file may lack a manifest, a library record may not.
TEST_F(PhotoResources, FinishRefusalsDropTheStreams) {
    // 2^32 + 1 would be the stream's type 1 if cut to 32 bits
    const std::int64_t past32 = (std::int64_t{1} << 32) + 1;
    struct Case {
        std::string name;
        json resources;  // the staged manifest; null: none staged
        std::uint32_t count;
        std::string expected;
        json source = nullptr;
    };
    const Case cases[] = {
        {"count 0", {{{"index", 0}, {"type", 1}}}, 0, std::string(kIncompleteBundle)},
        {"count one more", {{{"index", 0}, {"type", 1}}}, 2, std::string(kIncompleteBundle)},
        {"manifest longer",
         {{{"index", 0}, {"type", 1}}, {{"index", 1}, {"type", 1}}},
         1,
         "Resource set differs from fresh PhotoKit metadata"},
        {"index 0.0", {{{"index", 0.0}, {"type", 1}}}, 1, "Resource manifest index required"},
        {"index -1", {{{"index", -1}, {"type", 1}}}, 1, "Resource manifest index required"},
        {"index text", {{{"index", "0"}, {"type", 1}}}, 1, "Resource manifest index required"},
        {"no index", {{{"type", 1}}}, 1, "Resource manifest index required"},
        {"type 2.5", {{{"index", 0}, {"type", 2.5}}}, 1, "Resource manifest type required"},
        {"type past 32 bits", {{{"index", 0}, {"type", past32}}}, 1, std::string(kChanged)},
        {"other type", {{{"index", 0}, {"type", 2}}}, 1, std::string(kChanged)},
        {"other index", {{{"index", 1}, {"type", 1}}}, 1, std::string(kChanged)},
        {"library record without manifest", nullptr, 1, "Resource manifest index required"},
        {"folder file without manifest", nullptr, 1, "", "folder"},
    };
    int n = 0;
    // Each row gets an asset of its own, so nothing staged or streamed for one can affect the
    // next.
    for (const Case& c : cases) {
        const std::string asset = "a" + std::to_string(n++);
        json record = {{"mediaType", 1}};
        if (!c.resources.is_null()) record["resources"] = c.resources;
        if (!c.source.is_null()) record["source"] = c.source;
        with_engine([&](Engine& e) { ASSERT_TRUE(photo_jobs::put(e.store, "p1", asset, record).has_value()); });
        ASSERT_EQ(error_of(resource_begin("p1", asset, "0", 1)), "");
        ASSERT_EQ(error_of(resource_end("p1", asset, "0")), "");
        EXPECT_EQ(finish(asset, c.count), c.expected) << c.name;
        // The streams must be gone after the refusals and after the success alike, so a late end,
        // a late chunk and a second finish all find nothing.
        EXPECT_EQ(error_of(resource_end("p1", asset, "0")), "Unknown resource") << c.name;
        EXPECT_EQ(error_of(resource_chunk("p1", asset, "0", {})), "Unknown resource") << c.name;
        EXPECT_EQ(finish(asset, c.count), "Incomplete resource set") << c.name;
    }
}

// Covers a stream that has not ended, an asset with no staged record, and keys that cannot be
// paired with the manifest.
TEST_F(PhotoResources, FinishNeedsEndedStreamsAndAMemberAndDistinctKeys) {
    ASSERT_EQ(error_of(resource_begin("p1", "a", "0", 1)), "");
    EXPECT_EQ(finish("a", 1), kIncompleteBundle);  // not ended
    // The stream itself is accepted without a staged record; the missing member only shows at
    // finish.
    ASSERT_EQ(error_of(resource_begin("p1", "ghost", "0", 1)), "");
    ASSERT_EQ(error_of(resource_end("p1", "ghost", "0")), "");
    EXPECT_EQ(finish("ghost", 1), "Unknown asset");

    // a key "01" is not the index 1; an index given twice never pairs
    stage("z", {{1, 1, ""}});
    ASSERT_EQ(error_of(resource_begin("p1", "z", "01", 1)), "");
    ASSERT_EQ(error_of(resource_end("p1", "z", "01")), "");
    // Count and type agree here, so the spelling of the key alone causes the refusal.
    EXPECT_EQ(finish("z", 1), kChanged);
    stage("y", {{1, 1, ""}, {1, 1, ""}});
    // The streams need two different keys, as begin refuses a repeated one. Both sides then have
    // two entries, so the sizes agree and the refusal comes from the second index 1 in the
    // manifest.
    stream("y", {{1, 1, ""}, {2, 1, ""}}, 1);
    EXPECT_EQ(finish("y", 2), kChanged);
}

}  // namespace
}  // namespace ov_ffi::runtime::photo_testing
