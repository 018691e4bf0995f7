// The push sink and the folder photo jobs against a fake engine that records
// every call.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_photo_engine.hpp"
#include "engine_adapter/plugin.hpp"
#include "ov_apple/encoding.hpp"
#include "ov_base/hex.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace pc = platform::channel;
namespace stdfs = std::filesystem;
namespace pt = platform::vision::testing;
using nlohmann::json;
using orvane_engine::OrvaneEnginePlugin;
using ov_apple::OVAppleError;
using pc::Value;

// Keeps the pause reasons in call order, so a test can compare the whole list with what the plugin
// passed on.
struct FakeAdapter final : orvane_engine::PausableAdapter {
    std::vector<std::string> reasons;
    void pause(const std::string& reason) override { reasons.push_back(reason); }
};

// Works out a preview's file name independently of the plugin: the SHA-256 of "asset|signature" in
// hex plus ".png". An asset whose signature is not known is hashed as "asset|unknown".
std::string preview_name(const std::string& input) {
    return ov_base::to_hex(platform::crypto::sha256(input).value()) + ".png";
}

// Flattens a result to text, so that a failed comparison prints the error's description and a
// success reads "ok".
std::string reason(const ov_apple::Result<>& r) { return r ? "ok" : ov_apple::description(r.error()); }

// Gives each test a freshly registered plugin over a temporary home. The fake engine's records,
// statuses and hook are shared by the whole process, so they are reset on both sides of a test.
class PhotoSink : public ::testing::Test {
protected:
    test_support::TempDir dir_{"ov-photo-sink"};  // first made, last gone

    void SetUp() override {
        fake_engine::reset();
        home = dir_.path();
        system->set_version({15, 1, 0});
        // The callback returning 3 is the photo permission status; the photosPermission test at
        // the end reads it back as "authorized".
        plugin = OrvaneEnginePlugin::register_with(registry.registrar_for("OrvaneEnginePlugin"),
                                                   {system, home, "/opt/tarnwell.app", [] { return 3; }, nullptr, {}});
    }
    void TearDown() override {
        fake_engine::reset();
        plugin.reset();
    }

    // Spelled out here rather than asked of the plugin, so the tests also pin where under the home
    // folder previews are kept.
    std::string folder() const { return home + "/Library/Application Support/Orvane/Engine/Thumbnails"; }

    // nth counts metadata calls only, from 0: the comparison short-circuits, so other calls do not
    // lower it. In begin, metadata, metadata, observation, metadata, nth 2 picks the last. With
    // too few calls it records a failure and returns a null value, and the test goes on.
    json sent_metadata(const std::vector<fake_engine::Call>& calls, std::size_t nth = 0) {
        for (const auto& c : calls) {
            if (c.name == "metadata" && nth-- == 0) return json::parse(c.texts[2]);
        }
        ADD_FAILURE() << "no metadata call";
        return {};
    }

    // Four bytes a pixel, all 255; a 3 x 2 image is 24 bytes. Widening w first keeps the whole
    // product in size_t.
    std::vector<std::uint8_t> pixels(int w, int h) { return std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255); }

    // Calls the channel and notes whether the slot was free when the reply came.
    pc::Reply call(const std::string& method, Value arguments) {
        // The reply arrives through the pumped queue, so the queue is run here until the callback
        // has stored it. After a timeout the test has failed already, and the caller gets an error
        // reply instead of an empty optional.
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) {
            reply = std::move(r);
            // Read inside the callback, because after run_until returns the slot might have been
            // freed in the meantime, and a release that came after the reply would go unnoticed.
            slot_held_at_reply = plugin->active_job().has_value();
        });
        // Only a hang guard: the photo work behind a reply is slow on a loaded machine.
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }, std::chrono::seconds(60)));
        return reply.value_or(pc::Reply::error("no reply"));
    }

    // The order of these members matters: the messenger is built on the queue, and the registry
    // and the channel on the messenger, and members are constructed in the order they are
    // declared.
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<platform::system::FakeSystem> system = std::make_shared<platform::system::FakeSystem>();
    std::shared_ptr<OrvaneEnginePlugin> plugin;
    std::string home;
    // Starts as true, so a test that expects a free slot also fails when no reply ever sets it.
    bool slot_held_at_reply = true;
};

}  // namespace

// Follows the name of one asset's preview over several pushes, jobs and a release, along with the
// fields the sink adds to the metadata on its way to the engine.
TEST_F(PhotoSink, MetadataIsEnrichedAndItsPreviewPathKeptForTheJob) {
    const auto sink = plugin->sink();
    // A JSON array is accepted, but nothing of it is sent on: the object compared below holds just
    // the five fields the sink adds.
    ASSERT_EQ(reason(sink.metadata("j", "a", "[1,2]")), "ok");
    json sent = sent_metadata(fake_engine::take());
    const std::string first = folder() + "/" + preview_name("a|unknown");
    EXPECT_EQ(sent, (json{{"thumbnailPath", first},
                          {"analysisProvider", "apple_vision"},
                          {"preprocessingVersion", "imageio-srgb-orientation-v1"},
                          {"visionRevision", "2"},
                          {"analysisApiRevision", "os-15-vision-2-adapter-2"}}));
    // The folder must be open to its owner alone. The mask drops the file type bits that st_mode
    // carries beside the permissions.
    struct stat info {};
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A signature arriving later does not move the job's preview.
    ASSERT_EQ(reason(sink.metadata("j", "a", R"({"assetIdentifier":"a","modificationSignature":"s1","visionRevision":2})")),
              "ok");
    sent = sent_metadata(fake_engine::take());
    EXPECT_EQ(sent["thumbnailPath"], first);
    // The push gave visionRevision as the number 2; the sink's own value, a string, replaces it,
    // while assetIdentifier below passes through unchanged.
    EXPECT_EQ(sent["visionRevision"], "2");
    EXPECT_EQ(sent["assetIdentifier"], "a");
    // Another job names it by the signature; the job's own entries go with release.
    ASSERT_EQ(reason(sink.metadata("k", "a", R"({"modificationSignature":"s1"})")), "ok");
    EXPECT_EQ(sent_metadata(fake_engine::take())["thumbnailPath"], folder() + "/" + preview_name("a|s1"));
    plugin->release("j");
    // Until the release, job j was tied to the "a|unknown" name of its first push. Now the
    // signature given here decides, so the same job and asset lead to the other file.
    EXPECT_EQ(plugin->previewURL("j", "a", "s1").value(), folder() + "/" + preview_name("a|s1"));

    // Changed after the plugin was registered, so the pushes that follow show that the system
    // version is looked up again and not fixed at registration.
    system->set_version({13, 6, 0});
    ASSERT_EQ(reason(sink.metadata("m", "b", "{}")), "ok");
    sent = sent_metadata(fake_engine::take());
    EXPECT_EQ(sent["visionRevision"], "1");
    EXPECT_EQ(sent["analysisApiRevision"], "os-13-vision-1-adapter-2");

    // A number, a string, an unclosed object and null are all refused, unlike the array at the top
    // of this test.
    for (const char* bad : {"5", "\"text\"", "{", "null"}) {
        EXPECT_NE(reason(sink.metadata("j", "a", bad)), "ok") << bad;
    }
    // The engine's refusal comes back through the plugin's own status mapping, so the expected
    // text is built with that mapping instead of being repeated here.
    fake_engine::statuses["metadata"] = {1};
    EXPECT_EQ(reason(sink.metadata("j", "a", "{}")), ov_apple::description(OrvaneEnginePlugin::status(1).error()));
}

// An asset is skipped only when its metadata push was answered with 4 and its preview is on disk.
// The test takes away each condition in turn, and then the job.
TEST_F(PhotoSink, CachedMarksFollowStatusFourAndThePreviewFile) {
    const auto sink = plugin->sink();
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    EXPECT_TRUE(sink.shouldAnalyze("j", "a"));
    // Status 4 without a preview on disk: analysed again.
    fake_engine::statuses["metadata"] = {4};
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    EXPECT_TRUE(sink.shouldAnalyze("j", "a"));
    // An observation is what puts the preview on disk. It is pushed between two metadata pushes
    // answered with 4, so the file is the one thing that differs between the first answer,
    // analyse, and the second, skip.
    const auto rgba = pixels(2, 2);
    fake_engine::statuses["metadata"] = {0};
    ASSERT_EQ(reason(sink.observation("j", "a", rgba, 2, 2, "{}")), "ok");
    fake_engine::statuses["metadata"] = {4};
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    EXPECT_FALSE(sink.shouldAnalyze("j", "a"));
    // The mark belongs to the pair of job and asset: another job still analyses the same asset.
    EXPECT_TRUE(sink.shouldAnalyze("other", "a"));
    // A refused push leaves the mark; an accepted 0 removes it.
    fake_engine::statuses["metadata"] = {2};
    // Status 2 makes the push fail, and a failed push says nothing new about the asset, so the
    // answer from the earlier 4 stands.
    EXPECT_NE(reason(sink.metadata("j", "a", "{}")), "ok");
    EXPECT_FALSE(sink.shouldAnalyze("j", "a"));
    fake_engine::statuses["metadata"] = {0};
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    EXPECT_TRUE(sink.shouldAnalyze("j", "a"));
    // The job's end drops the mark.
    fake_engine::statuses["metadata"] = {4};
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    plugin->release("j");
    EXPECT_TRUE(sink.shouldAnalyze("j", "a"));
}

// Pins the limits on an image, what the engine receives for an accepted one, and the file written
// for it.
TEST_F(PhotoSink, ObservationSizesAndThePreviewFile) {
    const auto sink = plugin->sink();
    struct Case {
        std::int64_t width, height;
        std::size_t bytes;
        bool passes;
    };
    // Both sides must lie within 1 to 4096 and the byte count must be exactly width x height x 4.
    // The rows with sides 0 and 4097 have a matching byte count, so only the side can refuse them;
    // a 4 x 4 image needs 64 bytes, and 63 and 65 are both refused.
    const std::vector<Case> cases = {
        {4096, 1, 4096 * 4, true}, {1, 4096, 4096 * 4, true},  {0, 1, 0, false},
        {4097, 1, 4097 * 4, false}, {4, 4, 4 * 4 * 4 - 1, false}, {4, 4, 4 * 4 * 4 + 1, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> rgba(c.bytes, 200);
        // The asset is named after the width, so the two accepted rows, a4096 and a1, leave two
        // separate previews to be counted below.
        const auto r = sink.observation("j", "a" + std::to_string(c.width), rgba, c.width, c.height, "{\"s\":1}");
        EXPECT_EQ(reason(r), c.passes ? "ok" : "invalidImage") << c.width << "x" << c.height << " " << c.bytes;
        const auto calls = fake_engine::take();
        // A refused image never reaches the engine: the size check comes before the call.
        EXPECT_EQ(calls.size(), c.passes ? 1u : 0u);
        if (c.passes) {
            // Unlike metadata, the observation's JSON is passed on exactly as given, with no
            // fields added.
            EXPECT_EQ(calls[0].texts[2], "{\"s\":1}");
            EXPECT_EQ(calls[0].numbers, (std::vector<std::uint64_t>{c.bytes, std::uint64_t(c.width), std::uint64_t(c.height), 4}));
        }
    }
    // No metadata was pushed for this asset, so its preview is named with "unknown" in place of a
    // signature.
    const std::string path = folder() + "/" + preview_name("a4096|unknown");
    const auto png = pt::read_file(path);
    // Must stop the test on failure, as the bytes below are read by position. A PNG starts with an
    // 8-byte signature, then a 4-byte length and the type IHDR, which puts the width in bytes 16
    // to 19 and the height in 20 to 23.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // The width is stored with its highest byte first: 4096 is 0, 0, 16, 0, and 16 << 8 gives
    // 4096.
    EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 4096);  // IHDR width
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the preview and nothing half-written stays in the folder.
    std::size_t entries = 0;
    // Any file that is not a PNG adds 100, so a leftover cannot make up for a missing preview: one
    // preview and one leftover give 101, not 2.
    for (const auto& e : stdfs::directory_iterator(folder())) entries += e.path().extension() == ".png" ? 1 : 100;
    EXPECT_EQ(entries, 2u);

    // The engine never answers 4 for pixels; if it did, it is a refusal.
    fake_engine::statuses["observation"] = {4};
    // The same status 4 is a success for metadata, so the sink has to judge the answer by the kind
    // of call.
    EXPECT_EQ(reason(sink.observation("j", "b", pixels(1, 1), 1, 1, "{}")),
              ov_apple::description(OrvaneEnginePlugin::status(4).error()));
}

// The preview's name depends on the asset and its signature and not on the job, so the second
// job's observation lands on the file the first one wrote.
TEST_F(PhotoSink, TwoJobsShareOnePreview) {
    const auto sink = plugin->sink();
    ASSERT_EQ(reason(sink.metadata("j1", "a", R"({"modificationSignature":"s"})")), "ok");
    ASSERT_EQ(reason(sink.metadata("j2", "a", R"({"modificationSignature":"s"})")), "ok");
    const auto calls = fake_engine::take();
    EXPECT_EQ(sent_metadata(calls, 0)["thumbnailPath"], sent_metadata(calls, 1)["thumbnailPath"]);
    ASSERT_EQ(reason(sink.observation("j1", "a", pixels(3, 2), 3, 2, "{}")), "ok");
    ASSERT_EQ(reason(sink.observation("j2", "a", pixels(3, 2), 3, 2, "{}")), "ok");
    // Counts every entry of the folder, so a temporary file left by either write would fail this
    // too.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder()), stdfs::directory_iterator()), 1);
}

// Covers how a resource list is checked, how a list that fails halfway is undone, and which count
// closes the stream.
TEST_F(PhotoSink, TheManifestRules) {
    const auto sink = plugin->sink();
    // An empty array, an object in place of an array and an array with a non-object member all
    // give the same refusal, and they do so before any engine call. In the third case even the
    // valid first member is not begun.
    EXPECT_EQ(reason(sink.beginResources("j", "a", "[]")), "unavailable(\"empty_manifest\")");
    EXPECT_EQ(reason(sink.beginResources("j", "a", R"({"index":0,"type":1})")), "unavailable(\"empty_manifest\")");
    EXPECT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":1},3])")), "unavailable(\"empty_manifest\")");
    EXPECT_TRUE(fake_engine::take().empty());

    // The negative index is met only after the first resource was begun, so the engine is told to
    // abort what it had already accepted.
    EXPECT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":1},{"index":-1,"type":1}])")),
              "unavailable(\"invalid_manifest\")");
    EXPECT_EQ(fake_engine::names(fake_engine::take()), (std::vector<std::string>{"begin_resource", "abort"}));
    // 2147483648 is one more than a signed 32-bit number can hold.
    EXPECT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":2147483648}])")),
              "unavailable(\"invalid_manifest\")");
    // Drops the calls of the case above, so that the next comparison sees only its own.
    fake_engine::take();
    // Refused by the engine: aborted, the manifest forgotten, the refusal passed on.
    fake_engine::statuses["begin_resource"] = {0, 1};
    EXPECT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":1},{"index":1,"type":2}])")),
              ov_apple::description(OrvaneEnginePlugin::status(1).error()));
    EXPECT_EQ(fake_engine::names(fake_engine::take()),
              (std::vector<std::string>{"begin_resource", "begin_resource", "abort"}));
    fake_engine::statuses.clear();

    // Indexes need not be consecutive, and a negative type is allowed. Index 7 is a label that the
    // later chunk and end calls repeat, not a position in the list.
    ASSERT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":1},{"index":7,"type":-3}])")), "ok");
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_EQ(reason(sink.resourceChunk("j", "a", 7, bytes)), "ok");
    ASSERT_EQ(reason(sink.endResource("j", "a", 7)), "ok");
    ASSERT_EQ(reason(sink.finishResources("j", "a", true)), "ok");
    // No manifest since: finished with a count of 0.
    ASSERT_EQ(reason(sink.finishResources("j", "a", true)), "ok");
    // Finishing with false becomes an abort, here for an asset that never had a manifest.
    ASSERT_EQ(reason(sink.finishResources("j", "b", false)), "ok");
    const auto calls = fake_engine::take();
    // In order: two begins, the chunk, the end, two finishes and the abort. Later indexes into the
    // list rely on this count.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[1].texts[2], "7");
    // The type travels in an unsigned 64-bit field, so -3 arrives with its sign extended, as
    // 18446744073709551613.
    EXPECT_EQ(calls[1].numbers[0], std::uint64_t(std::int64_t(-3)));
    EXPECT_EQ(calls[2].texts[2], "7");
    EXPECT_EQ(calls[2].texts[3], std::string("\x01\x02\x03"));
    // The count is the number of manifest entries, 2, and not one derived from the highest index,
    // 7.
    EXPECT_EQ(calls[4].numbers[0], 2u);
    EXPECT_EQ(calls[5].numbers[0], 0u);
    EXPECT_EQ(calls[6].name, "abort");
    // The abort's own refusal is not swallowed either.
    fake_engine::statuses["abort"] = {1};
    EXPECT_NE(reason(sink.finishResources("j", "b", false)), "ok");
}

// A full invalidation sends a single "*" and pauses the library adapter; a partial one sends a
// call for each asset and leaves the adapter alone.
TEST_F(PhotoSink, FullAndPartialInvalidationAndBoundedPauses) {
    const auto adapter = std::make_shared<FakeAdapter>();
    plugin->set_library_adapter(adapter);
    const auto sink = plugin->sink();
    // The engine refuses, yet the adapter is still paused and the later invalidations still go
    // out.
    fake_engine::statuses["invalidate"] = {1};
    sink.invalidate({"x", "y"}, true);
    // An empty partial invalidation must not be mistaken for a full one: it makes no call.
    sink.invalidate({}, false);
    sink.invalidate({"p", "q"}, false);
    auto calls = fake_engine::take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].texts[0], "*");
    EXPECT_EQ(calls[1].texts[0], "p");
    EXPECT_EQ(calls[2].texts[0], "q");
    EXPECT_EQ(adapter->reasons, (std::vector<std::string>{"library_changed_revalidation_required"}));

    // 24 + 512 characters of four bytes each would pass the engine's limit.
    const std::string long_reason = "photos_analysis_failed: " + std::string(4071, 'x') + "\xF0\x9F\x93\xB7" + "tail";
    sink.pause("j", long_reason);
    sink.pause("j", "user_cancelled");
    calls = fake_engine::take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].texts[1], long_reason.substr(0, 4095));
    EXPECT_EQ(calls[1].texts[1], "user_cancelled");
}

// Checks first that the plugin never calls the engine with its lock held, which could deadlock if
// the engine called back, and then that the sink's callbacks can overlap.
TEST_F(PhotoSink, NoLockIsHeldAcrossAnEngineCall) {
    // Inside every engine call another thread must get the plugin's lock.
    std::atomic<int> blocked = 0;
    fake_engine::inside = [&](const std::string&) {
        // Shared with the helper thread, because that thread may still be running when the hook
        // has given up waiting and returned.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        // Detached, since joining a thread that waits for a lock held by this one would hang the
        // test. It takes its own reference to the plugin for the same reason: it may outlast the
        // wait.
        std::thread([plugin = plugin, done] {
            (void)plugin->active_job();
            done->set_value();
        }).detach();
        // With the lock free this returns almost at once; the full 20 seconds pass only when the
        // helper is stuck.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ++blocked;
    };
    const auto sink = plugin->sink();
    fake_engine::statuses["metadata"] = {4};
    ASSERT_EQ(reason(sink.metadata("j", "a", "{}")), "ok");
    ASSERT_EQ(reason(sink.observation("j", "a", pixels(1, 1), 1, 1, "{}")), "ok");
    ASSERT_EQ(reason(sink.beginResources("j", "a", R"([{"index":0,"type":1}])")), "ok");
    ASSERT_EQ(reason(sink.finishResources("j", "a", true)), "ok");
    sink.invalidate({"a"}, true);
    sink.pause("j", "x");
    EXPECT_EQ(blocked.load(), 0);
    // The hook refers to a local counter and starts a thread for every engine call, so it is taken
    // out before the threads below begin.
    fake_engine::inside = nullptr;

    // And the callbacks run from several threads at once.
    std::vector<std::thread> threads;
    // The four threads share job j and have three assets each, so entries are reused, while
    // releases in rounds 0, 7 and 14 drop them under the other threads. Results are ignored
    // because they depend on timing; what counts is that nothing crashes or hangs, and a thread
    // sanitizer can see more.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string asset = "t" + std::to_string(t) + "-" + std::to_string(i % 3);
                (void)sink.metadata("j", asset, "{}");
                (void)sink.shouldAnalyze("j", asset);
                (void)sink.beginResources("j", asset, R"([{"index":0,"type":1}])");
                (void)sink.finishResources("j", asset, i % 2 == 0);
                if (i % 7 == 0) plugin->release("j");
            }
        });
    }
    for (auto& t : threads) t.join();
}

// --- folder photo jobs ---------------------------------------------------------

namespace {

// Describes a file the way a scan request carries it. Times are nanoseconds written as decimal
// text: 1600000000 seconds and 5 nanoseconds become "1600000000000000005". The seconds are widened
// before the multiplication.
pc::Map identity_of(const std::string& path) {
    struct stat s {};
    EXPECT_EQ(::stat(path.c_str(), &s), 0);
    auto ns = [](const timespec& t) { return std::to_string(std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec); };
    return pc::Map{{"device", Value::int64(std::int64_t(s.st_dev))}, {"inode", Value::int64(std::int64_t(s.st_ino))},
                   {"mode", Value::int64(s.st_mode)},  {"links", Value::int64(std::int64_t(s.st_nlink))},
                   {"size", Value::int64(s.st_size)}, {"modified_ns", ns(s.st_mtim)},
                   {"changed_ns", ns(s.st_ctim)}};
}

}  // namespace

// Runs whole folder jobs over the channel with real JPEG files, on the plugin and the fake engine
// of the base fixture.
class FolderJobs : public PhotoSink {
protected:
    // The seed varies the scene, so files with different seeds have different content. The stream
    // is a temporary that closes at the end of its statement, which puts the bytes on disk before
    // an identity is taken.
    std::string photo(const std::string& name, std::uint32_t seed) {
        const std::string path = home + "/" + name;
        const auto bytes = pt::encode(pt::scene(48, 32, seed), pt::Encoding::jpeg);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // Reads the identity at the time of the call, so an entry made before a file is changed goes
    // stale. Without an id, the job uses the path.
    pc::Map entry(const std::string& path, std::optional<std::string> id = std::nullopt) {
        pc::Map e{{"path", path}, {"identity", identity_of(path)}};
        if (id) e.set("id", *id);
        return e;
    }
    // Returns once the job has been answered, so the recorded engine calls are complete up to the
    // reply.
    pc::Reply scan(pc::List files) { return call("scanFolderPhotos", pc::Map{{"jobId", "fj"}, {"files", Value(std::move(files))}}); }
};

// The slot has to be free by the time the reply is delivered, so that a caller can start the next
// job straight from it.
TEST_F(FolderJobs, AnEmptyListBeginsAndEndsTheStreamAtOnce) {
    EXPECT_EQ(scan({}), pc::Reply::success(pc::Map{{"completed", true}}));
    EXPECT_EQ(fake_engine::names(fake_engine::take()), (std::vector<std::string>{"begin", "finish_observations"}));
    EXPECT_FALSE(slot_held_at_reply);
}

// After a refused begin there is no stream to stop, so nothing follows it; after a refused finish
// the stream exists and is paused.
TEST_F(FolderJobs, ARefusedBeginOrEndAnswersTheRefusal) {
    fake_engine::statuses["begin"] = {1};
    EXPECT_EQ(scan({}), pc::Reply::error("engine_adapter", OrvaneEnginePlugin::refusal_sentence(1)));
    EXPECT_EQ(fake_engine::names(fake_engine::take()), (std::vector<std::string>{"begin"}));
    EXPECT_FALSE(plugin->active_job());
    // Replaces the whole table, which also removes the refusal of begin set above.
    fake_engine::statuses = {{"finish_observations", {1}}};
    EXPECT_EQ(scan({}), pc::Reply::error("engine_adapter", OrvaneEnginePlugin::refusal_sentence(1)));
    EXPECT_EQ(fake_engine::names(fake_engine::take()),
              (std::vector<std::string>{"begin", "finish_observations", "pause"}));
    EXPECT_FALSE(slot_held_at_reply);
}

// Each file gives a metadata push before its analysis, another with the results, and then the
// observation. Metadata calls 0 and 1 therefore belong to the first file, and 2 and 3 to the
// second.
TEST_F(FolderJobs, EachFileIsPushedTwiceAndObservedWithItsPathAsDefaultId) {
    const std::string a = photo("a.jpg", 1);
    const std::string b = photo("b.jpg", 2);
    pc::Map with_digest = entry(b, "asset-b");
    // The digest is given in capitals and expected in lower case below; its presence is also what
    // makes the bundle complete.
    with_digest.set("fullDigest", std::string(64, 'E'));
    EXPECT_EQ(scan({Value(entry(a)), Value(with_digest)}), pc::Reply::success(pc::Map{{"completed", true}}));
    const auto calls = fake_engine::take();
    EXPECT_EQ(fake_engine::names(calls), (std::vector<std::string>{"begin", "metadata", "metadata", "observation",
                                                                   "metadata", "metadata", "observation",
                                                                   "finish_observations"}));
    const json first = sent_metadata(calls, 0);
    EXPECT_EQ(first["assetIdentifier"], a);
    EXPECT_EQ(first["assetId"], a);
    EXPECT_EQ(first["source"], "folder");
    EXPECT_EQ(first["localAvailability"], "verified_local_file");
    EXPECT_EQ(first["bundleComplete"], false);
    EXPECT_EQ(first["favorite"], false);
    EXPECT_EQ(first["visionRevision"], "2");
    EXPECT_EQ(first["identity"]["modified_ns"], *identity_of(a).find("modified_ns")->get_string());
    // The signature is the base64 of the identity's JSON text, so any change of size, time or
    // inode gives a new signature and with it a new preview name.
    const std::string signature = ov_apple::base64([&] {
        const std::string text = pc::to_json(Value(identity_of(a))).value().dump();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    EXPECT_EQ(first["modificationSignature"], signature);
    EXPECT_EQ(first["thumbnailPath"], folder() + "/" + preview_name(a + "|" + signature));
    // The second push of the first file: it has what only decoding can tell, such as the width of
    // 48, and it still has no digest, because none was given.
    const json analysed = sent_metadata(calls, 1);
    EXPECT_EQ(analysed["thumbnailAvailability"], "available");
    EXPECT_EQ(analysed["pixelWidth"], 48);
    EXPECT_FALSE(analysed.contains("bundleDigest"));
    const json second = sent_metadata(calls, 3);
    EXPECT_EQ(second["assetId"], "asset-b");
    EXPECT_EQ(second["bundleDigest"], std::string(64, 'e'));
    EXPECT_EQ(second["bundleComplete"], true);
    EXPECT_TRUE(stdfs::exists(analysed["thumbnailPath"].get<std::string>()));
    EXPECT_FALSE(slot_held_at_reply);
}

// The second entry has no identity, so the job ends there: the first file's calls stand, the third
// file is never reached, and the engine is told to pause.
TEST_F(FolderJobs, AMissingIdentityStopsTheWorkerAndKeepsEarlierFiles) {
    const std::string a = photo("a.jpg", 1);
    const std::string c = photo("c.jpg", 3);
    const pc::Reply reply = scan({Value(entry(a)), Value(pc::Map{{"path", a}}), Value(entry(c))});
    EXPECT_EQ(reply, pc::Reply::error("engine_adapter",
                                      OVAppleError::unavailable("missing_scanned_identity").localized_description()));
    const auto calls = fake_engine::take();
    EXPECT_EQ(fake_engine::names(calls),
              (std::vector<std::string>{"begin", "metadata", "metadata", "observation", "pause"}));
    EXPECT_EQ(calls.back().texts[1], "folder_analysis_failed");
    EXPECT_FALSE(slot_held_at_reply);
    // The slot is free for the next job.
    EXPECT_EQ(scan({}), pc::Reply::success(pc::Map{{"completed", true}}));
}

TEST_F(FolderJobs, ASleepPauseStopsTheWorkerAsCancelledAndAChangedFileFailsIt) {
    const std::string a = photo("a.jpg", 1);
    const std::string b = photo("b.jpg", 2);
    // Puts the system to sleep while the first file's observation is inside the engine, a point at
    // which the worker is certainly running.
    fake_engine::inside = [&](const std::string& name) {
        if (name == "observation") system->will_sleep();
    };
    const pc::Reply reply = scan({Value(entry(a)), Value(entry(b))});
    EXPECT_EQ(reply, pc::Reply::error("engine_adapter", OVAppleError::paused("user_cancelled").localized_description()));
    auto calls = fake_engine::take();
    std::vector<std::string> pauses;
    for (const auto& c : calls) {
        if (c.name == "pause") pauses.push_back(c.texts[1]);
    }
    // Two pauses are sent: the one for sleep comes first, and the worker adds its own when it
    // finds itself cancelled. The single observation counted below shows that the second file was
    // not analysed.
    EXPECT_EQ(pauses, (std::vector<std::string>{"system_sleep", "folder_analysis_failed"}));
    const auto names = fake_engine::names(calls);
    EXPECT_EQ(std::count(names.begin(), names.end(), "observation"), 1);
    fake_engine::inside = nullptr;

    // A file touched since its scan.
    const pc::Map stale = entry(a);
    // Leaves the access time alone and moves the modification time, so the content and size still
    // match and only the times give the change away.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    EXPECT_EQ(scan({Value(stale)}),
              pc::Reply::error("engine_adapter",
                               OVAppleError::unavailable("component_changed_symlink_or_dataless").localized_description()));
    // The first metadata push is made from the request alone; the stale identity is found after
    // it, before any result is pushed.
    EXPECT_EQ(fake_engine::names(fake_engine::take()), (std::vector<std::string>{"begin", "metadata", "pause"}));
}

// 9 stands for any number outside the known ones, which must give "unknown" and not fail.
TEST_F(FolderJobs, PhotosPermissionWords) {
    for (const auto& [status, word] : std::vector<std::pair<int, std::string>>{
             {0, "notDetermined"}, {1, "restricted"}, {2, "denied"}, {3, "authorized"}, {4, "limited"}, {9, "unknown"}})
        EXPECT_EQ(OrvaneEnginePlugin::permissionWord(status), word);
    EXPECT_EQ(call("photosPermission", {}), pc::Reply::success(pc::Map{{"permission", "authorized"}}));
}
