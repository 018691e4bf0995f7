// Photo jobs through the real engine: a generated folder of photos grouped
// into review groups, a library scan with its previews, and a reviewed
// deletion into Recently Deleted that completes its engine job.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "engine_adapter/plugin.hpp"
#include "ov_base/hex.hpp"
#include "ov_ffi/photo_queries.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/testing.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/photos/testing.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/faces.hpp"
#include "platform/vision/image.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace pc = platform::channel;
namespace pp = platform::photos;
namespace pt = platform::vision::testing;
namespace stdfs = std::filesystem;
using nlohmann::json;
using orvane_engine::OrvaneEnginePlugin;
using pc::Value;

// Describes a file with its times as whole nanoseconds in decimal text, unlike scanned_identity,
// which splits each time into two numbers. If stat fails, the expectation is recorded and the map
// is still built, from a zeroed struct.
pc::Map stored_identity(const std::string& path) {
    struct stat s {};
    EXPECT_EQ(::stat(path.c_str(), &s), 0);
    // The seconds are widened to 64 bits before the multiplication so that the product fits. A
    // time of 2 s and 5 ns becomes the text "2000000005".
    auto ns = [](const timespec& t) { return std::to_string(std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec); };
    return pc::Map{{"device", Value::int64(std::int64_t(s.st_dev))}, {"inode", Value::int64(std::int64_t(s.st_ino))},
                   {"mode", Value::int64(s.st_mode)},  {"links", Value::int64(std::int64_t(s.st_nlink))},
                   {"size", Value::int64(s.st_size)}, {"modified_ns", ns(s.st_mtim)},
                   {"changed_ns", ns(s.st_ctim)}};
}

// The identity a filesystem scan records for a file, as the folder photo
// sources hand it on.
pc::Map scanned_identity(const std::string& path) {
    // The same time of 2 s and 5 ns is given here as the number 2 under "modified" and 5 under
    // "nanos". The flags entry is a constant zero and is not read from the file.
    struct stat s {};
    EXPECT_EQ(::stat(path.c_str(), &s), 0);
    return pc::Map{{"device", Value::int64(std::int64_t(s.st_dev))}, {"inode", Value::int64(std::int64_t(s.st_ino))},
                   {"mode", Value::int64(s.st_mode)},  {"links", Value::int64(std::int64_t(s.st_nlink))},
                   {"size", Value::int64(s.st_size)}, {"modified", Value::int64(s.st_mtim.tv_sec)},
                   {"nanos", Value::int64(s.st_mtim.tv_nsec)}, {"changed", Value::int64(s.st_ctim.tv_sec)},
                   {"changeNanos", Value::int64(s.st_ctim.tv_nsec)}, {"flags", Value::int64(0)}};
}

// One moment shot again and again: the same scene, a little brighter each time.
pt::Picture burst_shot(int index) {
    pt::Picture picture = pt::scene(320, 240, 11);
    // Each pixel takes four bytes, and the inner loop touches the first three, so alpha keeps its
    // value. The sum is an int, which lets it be capped at 255 before it is narrowed: shot 3 adds
    // 9, so 100 becomes 109 and 250 becomes 255 instead of wrapping to 3.
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c)
            picture.rgba[i + c] = static_cast<std::uint8_t>(std::min(255, picture.rgba[i + c] + index * 3));
    }
    return picture;
}

// Runs the plugin against the real engine, with the engine's database, its home and the photos all
// below one temporary directory. SetUp prepares the engine but registers no plugin; each test
// calls start first, with or without a photo library, and then uses call. Results are read back
// from the engine by job id, through findings or its events.
class PhotoEngine : public ::testing::Test {
protected:
    test_support::TempDir dir_{"ov-photo-engine"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
        home = root + "/home";
        stdfs::create_directories(home);
        stdfs::create_directories(root + "/photos");
        // The engine is reached through free functions without a handle, so its state belongs to
        // the process and not to this fixture. It is reset before being initialised with this
        // test's own database, and the home is set once that has succeeded.
        ov_ffi::runtime::testing::reset_engine_for_tests();
        ASSERT_TRUE(ov_ffi::runtime::initialize(root + "/engine.sqlite").has_value());
        ASSERT_TRUE(ov_ffi::runtime::testing::set_engine_home_for_tests(home));
    }
    void TearDown() override {
        // The plugin is let go before the engine it calls is reset. The temporary directory
        // outlives both, since it is a member and is removed when the fixture is destroyed.
        plugin.reset();
        ov_ffi::runtime::testing::reset_engine_for_tests();
    }

    // Without a library the plugin is told authorization status 0, which is enough for the folder
    // scans. With one, the lambda holds its own shared pointer and asks for the status anew at
    // each call, so a later change of status is seen.
    void start(std::shared_ptr<pp::Library> library = nullptr) {
        plugin = OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {system, home, "/opt/tarnwell.app",
             [library] { return library ? library->authorization_status() : 0; }, nullptr, {}, nullptr, library});
    }

    // Turns the asynchronous channel into a plain call: the callback stores the reply in a local,
    // and the queue is pumped until it is there. After 120 seconds without one the expectation
    // fails and a "no reply" error is returned, so the caller's comparison fails too instead of
    // reading an empty optional.
    pc::Reply call(const std::string& method, Value arguments) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }, std::chrono::seconds(120)));
        return reply.value_or(pc::Reply::error("no reply"));
    }

    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = root + "/photos/" + name;
        // The temporary stream is flushed and closed at the end of this statement. Callers stat
        // the file straight afterwards to build its identity, so its size and times must be final
        // by then.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    std::vector<json> findings(const std::string& job) {
        const auto text = ov_ffi::runtime::findings_json(job);
        EXPECT_TRUE(text.has_value());
        // A missing text has already been recorded as a failure; parsing "[]" in its place gives
        // the caller an empty list rather than an exception.
        const json page = json::parse(text.value_or("[]"));
        return page.is_array() ? page.get<std::vector<json>>() : std::vector<json>{};
    }

    std::vector<std::string> event_types(const std::string& job) {
        const auto text = ov_ffi::runtime::events_json(job, 0);
        std::vector<std::string> out;
        if (!text) return out;
        const json page = json::parse(*text);
        const json& events = page.is_array() ? page : page.value("events", json::array());
        for (const json& e : events) out.push_back(e.value("payload", json::object()).value("type", e.value("type", "")));
        return out;
    }

    std::string root;
    std::string home;
    // Members are constructed in the order of declaration, and each of these needs the one before:
    // the messenger takes the queue, the registry takes the messenger's native side, and the ui
    // channel takes its other side. Keep this order when adding members.
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<platform::system::FakeSystem> system = std::make_shared<platform::system::FakeSystem>();
    std::shared_ptr<OrvaneEnginePlugin> plugin;
};

}  // namespace

TEST_F(PhotoEngine, AFolderBurstAndAnExactCopyGiveSimilarAndExactGroups) {
    start();
    pc::List files;
    for (int i = 0; i < 4; ++i) {
        const std::string path = write("burst-" + std::to_string(i) + ".jpg", pt::encode(burst_shot(i), pt::Encoding::jpeg));
        // No id is given for the burst photos, so the engine reports them by path. The two copies
        // below carry an id and are reported by that.
        files.emplace_back(pc::Map{{"path", path}, {"identity", stored_identity(path)}});
    }
    const auto other = pt::encode(pt::quadrants(300, 200), pt::Encoding::jpeg);
    // Both copies are written from the same bytes, so one digest serves for both. It is passed in
    // with the files and also forms the id of the expected group.
    const std::string digest = ov_base::to_hex(platform::crypto::sha256(other).value());
    for (const char* name : {"copy-a.jpg", "copy-b.jpg"}) {
        const std::string path = write(name, other);
        files.emplace_back(pc::Map{{"path", path}, {"identity", stored_identity(path)}, {"id", std::string(name)},
                                   {"fullDigest", digest}});
    }
    ASSERT_EQ(call("scanFolderPhotos", pc::Map{{"jobId", "folder-photos"}, {"files", Value(files)}}),
              pc::Reply::success(pc::Map{{"completed", true}}));
    // Paths are collected because they are the asset ids of the burst photos, which lets this set
    // be compared directly with the members of a finding.
    std::set<std::string> burst;
    for (const auto& file : files) {
        const std::string& path = *file.get_map()->find("path")->get_string();
        if (path.find("burst-") != std::string::npos) burst.insert(path);
    }
    // The key joins category and id with a space, for example "duplicates exact-" followed by the
    // digest. Members are kept as sets, so the order in which the engine lists them does not
    // matter.
    std::map<std::string, std::set<std::string>> groups;
    for (const json& g : findings("folder-photos"))
        groups[g.value("category", "") + " " + g.value("id", "")] = g.value("assetIds", json::array()).get<std::set<std::string>>();
    std::set<std::string> similar;
    for (const auto& [key, members] : groups) {
        if (key.starts_with("similar similar-")) similar = members;
    }
    // If the group is missing, the index operator inserts an empty set, so the comparison fails
    // with a readable difference.
    EXPECT_EQ(groups["duplicates exact-" + digest], (std::set<std::string>{"copy-a.jpg", "copy-b.jpg"}));
    EXPECT_EQ(similar, burst);
    // Every analysed photo left its preview.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(plugin->previewFolder()), stdfs::directory_iterator()), 6);
}

// A floating-point TIFF that a converter made of an ordinary photo holds the
// photo's own sRGB values: it is analysed as the same picture and reviewed in
// one similar group with its 8-bit original, apart from a different photo.
TEST_F(PhotoEngine, AFloatingPointCopyIsGroupedWithItsOriginal) {
    start();
    // The different photo has the same size and comes from the same generator, with 4 in place of
    // 11. Dimensions therefore cannot be what keeps it out of the group.
    const pt::Picture photo = pt::scene(320, 240, 11), other = pt::scene(320, 240, 4);
    pc::List files;
    for (const auto& [name, bytes] : {std::pair{"photo.png", pt::encode(photo, pt::Encoding::png)},
                                      std::pair{"photo-float.tif", pt::float_tiff(photo)},
                                      std::pair{"other.png", pt::encode(other, pt::Encoding::png)}}) {
        const std::string path = write(name, bytes);
        files.emplace_back(pc::Map{{"path", path}, {"identity", stored_identity(path)}, {"id", std::string(name)}});
    }
    ASSERT_EQ(call("scanFolderPhotos", pc::Map{{"jobId", "float-copy"}, {"files", Value(files)}}),
              pc::Reply::success(pc::Map{{"completed", true}}));
    // All similar groups are collected, not just the first, so a second group would make the final
    // comparison fail. That comparison thus also shows that other.png was grouped with neither
    // file.
    std::vector<std::set<std::string>> similar;
    for (const json& g : findings("float-copy"))
        if (g.value("id", "").starts_with("similar-"))
            similar.push_back(g.value("assetIds", json::array()).get<std::set<std::string>>());
    EXPECT_EQ(similar, (std::vector<std::set<std::string>>{{"photo.png", "photo-float.tif"}}));
}

TEST_F(PhotoEngine, AnOutOfFocusPortraitIsReviewedForItsFaceQuality) {
    start();
    auto source = platform::vision::ImageSource::from_bytes(pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg"));
    ASSERT_TRUE(source);
    auto decoded = platform::vision::decode(*source, 768);
    ASSERT_TRUE(decoded);
    // The sharp picture is rebuilt from the decoded pixels instead of reusing the source file.
    // Both variants then pass through the same encoder with the same setting, and the blur is the
    // one difference between them.
    const pt::Picture sharp{decoded->width, decoded->height, std::vector<std::uint8_t>(decoded->bytes().begin(), decoded->bytes().end())};
    pc::List files;
    for (const auto& [name, picture] : {std::pair{"sharp.jpg", sharp}, std::pair{"soft.jpg", pt::blurred(sharp, 2.0)}}) {
        const std::string path = write(name, pt::encode(picture, pt::Encoding::jpeg, 95));
        files.emplace_back(pc::Map{{"path", path}, {"identity", stored_identity(path)}, {"id", std::string(name)}});
    }
    ASSERT_EQ(call("scanFolderPhotos", pc::Map{{"jobId", "portraits"}, {"files", Value(files)}}),
              pc::Reply::success(pc::Map{{"completed", true}}));
    // Members from every group are gathered by asset id. A photo that appears in several groups
    // keeps the entry read last.
    std::map<std::string, json> members;
    for (const json& group : findings("portraits"))
        for (const json& m : group.value("members", json::array())) members[m.value("assetId", "")] = m;
    // Both entries must exist before the checks below, because indexing the map with an absent id
    // would insert a null value. On failure the message gives the number of members found.
    ASSERT_TRUE(members.contains("sharp.jpg") && members.contains("soft.jpg")) << members.size();
    // The reason is compared as a whole string, so a change to this wording in the engine has to
    // be repeated here.
    const json reason = "Lower face capture quality; inspect lighting and sharpness";
    auto has_reason = [&](const json& m) {
        const json reasons = m.value("reasons", json::array());
        return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
    };
    EXPECT_TRUE(has_reason(members["soft.jpg"])) << members["soft.jpg"].dump();
    EXPECT_FALSE(has_reason(members["sharp.jpg"])) << members["sharp.jpg"].dump();
    // The two checks share the bound 0.3, with the bound itself on the good side: 0.29 would suit
    // the soft photo and 0.3 the sharp one.
    EXPECT_LT(members["soft.jpg"]["quality"]["faceQuality"].get<double>(), 0.3);
    EXPECT_GE(members["sharp.jpg"]["quality"]["faceQuality"].get<double>(), 0.3);
    // the face models (100 MB) went with the scan
    EXPECT_FALSE(platform::vision::face_models_loaded());
}

TEST_F(PhotoEngine, ALibraryScanWithPreviewsAndAReviewedDeletionIntoRecentlyDeleted) {
    pp::testing::LibraryFolder folder;
    pp::Index index;
    // Both assets receive this one encoded buffer, which makes their files identical byte for byte
    // and lets them form an exact group. The size matches the 120 by 90 declared in the index.
    const auto copy = pt::encode(pt::quadrants(120, 90), pt::Encoding::jpeg);
    for (const char* id : {"copy-1", "copy-2"}) {
        index.assets.push_back(pp::testing::image_asset(id, 120, 90));
        folder.write_file(std::string("files/") + id + ".jpg", copy);
    }
    index.assets.push_back(pp::testing::image_asset("alone", 64, 48));
    folder.write_file("files/alone.jpg", pt::encode(pt::scene(64, 48, 3), pt::Encoding::jpeg));
    // The files and the index have to be written before the folder is opened as a library, and the
    // status is set before the plugin is started with it.
    folder.write_index(index);
    auto library = folder.open();
    library->set_authorization_status(pp::kAuthorized);
    start(library);

    ASSERT_EQ(call("scanPhotos", pc::Map{{"jobId", "library-photos"}}), pc::Reply::success(pc::Map{{"completed", true}}));
    EXPECT_FALSE(platform::vision::face_models_loaded());
    EXPECT_EQ(std::distance(stdfs::directory_iterator(plugin->previewFolder()), stdfs::directory_iterator()), 3);
    const auto groups = findings("library-photos");
    std::string exact;
    for (const json& g : groups) {
        // The group is kept as text because the selection call below takes JSON text. An empty
        // string afterwards means that no exact group was found.
        if (g.value("id", "").starts_with("exact-")) exact = g.dump();
    }
    ASSERT_FALSE(exact.empty()) << json(groups).dump();

    // The copy that is not the suggested keeper goes.
    const auto suggested = ov_ffi::runtime::suggested_selections(
        json::array({json::parse(exact)}).dump(), {}, false);
    // The engine's suggestion decides which copy goes. Should it give no answer, or anything but a
    // single id, copy-2 is used; the later checks are written in terms of doomed and hold for
    // either copy.
    std::string doomed = "copy-2";
    if (suggested && suggested->size() == 1) doomed = suggested->front();
    // The reviewed list names all three scanned photos and not just the one to delete.
    const pc::Reply reply = call("deletePhotos", pc::Map{{"confirmed", true},
                                                         {"scanJobId", "library-photos"},
                                                         {"assetIds", pc::List{Value(doomed)}},
                                                         {"reviewedAssetIds", pc::List{Value("copy-1"), Value("copy-2"), Value("alone")}},
                                                         {"manualKeeps", pc::List{}}});
    // The result map is dereferenced next, so the test stops here on an error reply and prints its
    // message.
    ASSERT_TRUE(reply.is_success()) << (reply.error() ? reply.error()->message.value_or("") : "");
    const pc::Map& result = *reply.result()->get_map();
    EXPECT_EQ(*result.find("completed"), Value(true));
    EXPECT_EQ(*result.find("removed"), Value::int64(1));
    EXPECT_EQ(library->fetch_assets(std::vector<std::string>{doomed}).count(), 0u);
    // All three ids are asked for and two are found, so exactly one asset left the library. The
    // check above shows that it was the chosen one.
    EXPECT_EQ(library->fetch_assets(std::vector<std::string>{"copy-1", "copy-2", "alone"}).count(), 2u);
    EXPECT_TRUE(folder.exists("Recently Deleted/" + doomed + "-0-" + doomed + ".jpg"));
    // The engine took the status and finished its photo-cleanup job.
    EXPECT_EQ(*result.find("journalRecorded"), Value(true));
    EXPECT_EQ(*result.find("requiresReconciliation"), Value(false));
}

// The second scan of a folder finds every photo's analysis in the cache: the
// real analyser's signals, among them those Linux can never give, do not
// defeat it, so no photo is analysed again.
TEST_F(PhotoEngine, ASecondScanOfTheSameFolderReusesEveryAnalysis) {
    start();
    pc::List files;
    // Three unrelated pictures, so each needs an analysis of its own in the first scan.
    const pt::Picture pictures[] = {pt::scene(320, 240, 5), pt::quadrants(300, 200), burst_shot(2)};
    for (std::size_t i = 0; i < std::size(pictures); ++i) {
        const std::string path = write("photo-" + std::to_string(i) + ".jpg", pt::encode(pictures[i], pt::Encoding::jpeg));
        // The identity is taken once, and the same list goes to both scans. Nothing writes to the
        // files in between, so the second scan presents identical identities under a different job
        // id.
        files.emplace_back(pc::Map{{"path", path}, {"identity", scanned_identity(path)}});
    }
    // The photos whose analysis was reused, and the observations made.
    const auto hits = [&](const std::string& job) {
        // Reused photos are held in a set, so several metadata events for one asset count once,
        // while every observation event is counted.
        std::set<std::string> reused;
        std::size_t analysed = 0;
        // If the events cannot be read, the result is the pair 0 and 0. That matches neither
        // expectation below, so a failed read cannot pass for a cache hit.
        const json page = json::parse(ov_ffi::runtime::events_json(job, 0).value_or("[]"));
        for (const json& e : page.is_array() ? page : page.value("events", json::array())) {
            const json payload = e.value("payload", json::object());
            if (payload.value("type", "") == "metadata" && payload.value("analysisCacheHit", false))
                reused.insert(payload.value("assetId", ""));
            if (payload.value("type", "") == "observation") ++analysed;
        }
        return std::pair{reused.size(), analysed};
    };
    for (const char* job : {"first", "second"})
        ASSERT_EQ(call("scanFolderPhotos", pc::Map{{"jobId", std::string(job)}, {"files", Value(files)}}),
                  pc::Reply::success(pc::Map{{"completed", true}}))
            << job;
    // The first scan reuses nothing and makes three observations. The second reverses this: three
    // photos reused and no observation made.
    EXPECT_EQ(hits("first"), (std::pair<std::size_t, std::size_t>{0, 3}));
    EXPECT_EQ(hits("second"), (std::pair<std::size_t, std::size_t>{3, 0}));
}
