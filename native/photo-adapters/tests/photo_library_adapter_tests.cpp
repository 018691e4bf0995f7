/*
 * Runs the photo adapter against a library folder and a fake system, and compares what it pushed,
 * as lists of short texts, with the order expected. A full scan has two passes: metadata for each
 * asset, then per asset the question whether to analyze, the observation, the original bytes and a
 * second metadata record. Pushes arrive on another thread, so tests steer a scan through a hook
 * that runs inside a push and can pause, publish a change or block there. Stream and thumbnail
 * tests call the adapter directly and wait on their own thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ov_apple/photo_library_adapter.hpp"
#include "platform/photos/testing.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/requests.hpp"
#include "platform/vision/testing.hpp"

namespace {

using namespace ov_apple;
namespace pp = platform::photos;
namespace ps = platform::system;
namespace pvt = platform::vision::testing;
using pp::testing::image_asset;
using pp::testing::LibraryFolder;
using Calls = std::vector<std::string>;

// Every call the adapter makes, in one list, in the order they arrived.
struct RecordingSink {
    // Guards calls, metadata and cached: pushes come from the scan's thread while a test reads
    // them from its own.
    std::mutex mutex;
    Calls calls;
    std::map<std::string, std::vector<nlohmann::json>> metadata;
    std::set<std::string> cached;                // shouldAnalyze answers false
    // The key is the whole text of a call, sizes included, such as "chunk S 0 5". The call is
    // still recorded before its failure is returned.
    std::map<std::string, Failure> failures;     // by call text
    std::function<void(const std::string&)> hook;  // after recording, no lock held

    // The lock is dropped before the hook runs, because a hook may publish a change that comes
    // back here as an invalidate push, and one thread cannot lock this mutex twice. The failure is
    // copied out while the lock is held and returned after the hook has had its turn.
    Result<> record(std::string call) {
        std::optional<Failure> failure;
        {
            std::lock_guard guard(mutex);
            calls.push_back(call);
            if (auto it = failures.find(call); it != failures.end()) failure = it->second;
        }
        if (hook) hook(call);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    // Returns a copy, so a comparison is not disturbed by pushes that arrive meanwhile.
    Calls snapshot() {
        std::lock_guard guard(mutex);
        return calls;
    }
    Calls without(std::string_view prefix) {
        Calls out;
        for (auto& c : snapshot())
            if (!c.starts_with(prefix)) out.push_back(c);
        return out;
    }
    // Matches by prefix, so "pause" counts the pauses of any job while "metadata A" narrows it to
    // assets whose name starts with A.
    std::size_t count(std::string_view prefix) {
        std::size_t n = 0;
        for (auto& c : snapshot()) n += c.starts_with(prefix);
        return n;
    }

    // The callbacks hold a plain pointer to this sink, so it must outlive the adapter built from
    // them. Each turns its arguments into one line of text; the job name is kept in the pause line
    // alone.
    OVApplePushSink make() {
        return OVApplePushSink(
            [this](const std::string&, const std::string& asset, std::string_view json) {
                {
                    std::lock_guard guard(mutex);
                    // Stored before record is called, so a hook on this push already finds the new
                    // record. Text that is not JSON makes parse throw.
                    metadata[asset].push_back(nlohmann::json::parse(json));
                }
                return record("metadata " + asset);
            },
            [this](const std::string&, const std::string& asset, OVApplePushSink::Bytes rgba, std::int64_t w,
                   std::int64_t h, std::string_view signals) {
                // RGBA takes four bytes a pixel with no padding between rows, so 64x48 must come
                // as 12288 bytes.
                EXPECT_EQ(rgba.size(), std::size_t(w * h * 4));
                EXPECT_TRUE(nlohmann::json::accept(signals));
                return record("observation " + asset + " " + std::to_string(w) + "x" + std::to_string(h));
            },
            [this](const std::string&, const std::string& asset, std::string_view manifest) {
                EXPECT_TRUE(nlohmann::json::accept(manifest));
                return record("begin " + asset);
            },
            [this](const std::string&, const std::string& asset, std::int64_t index, OVApplePushSink::Bytes chunk) {
                return record("chunk " + asset + " " + std::to_string(index) + " " + std::to_string(chunk.size()));
            },
            [this](const std::string&, const std::string& asset, std::int64_t index) {
                return record("end " + asset + " " + std::to_string(index));
            },
            [this](const std::string&, const std::string& asset, bool complete) {
                return record("finish " + asset + (complete ? " true" : " false"));
            },
            [this](const std::vector<std::string>& assets, bool full) {
                // Joins the names with commas, so A and B give "invalidate [A,B] partial" and an
                // empty list gives "[]". This callback and the next return nothing, so an entry in
                // failures has no effect on them.
                std::string joined;
                for (const auto& a : assets) joined += (joined.empty() ? "" : ",") + a;
                (void)record("invalidate [" + joined + "]" + (full ? " full" : " partial"));
            },
            [this](const std::string& job, const std::string& reason) { (void)record("pause " + job + " " + reason); },
            [this](const std::string&, const std::string& asset) {
                (void)record("should " + asset);
                // Taken after record has let go of the same mutex. A name in cached answers no,
                // and the scan then skips its observation.
                std::lock_guard guard(mutex);
                return !cached.contains(asset);
            });
    }
};

std::vector<std::uint8_t> jpeg(int w, int h, std::uint32_t seed = 3) {
    return pvt::encode(pvt::scene(w, h, seed), pvt::Encoding::jpeg);
}

// Requests that finish at once with no results: the analysis is tested on
// its own, here only its place in the scan matters.
template <class Observation>
struct Quick : platform::vision::RequestOf<Observation> {
    Quick() : platform::vision::RequestOf<Observation>(1) {}
    std::string_view name() const override { return "quick"; }
    std::expected<void, platform::vision::VisionError> run(const platform::vision::Image&) override {
        this->results.emplace();
        return {};
    }
};

// Hands out a new Quick at each call, so no state carries over from one analysis to the next.
struct QuickFactory : platform::vision::RequestFactory {
    template <class O>
    using Made = std::unique_ptr<platform::vision::RequestOf<O>>;
    Made<platform::vision::FeaturePrintObservation> feature_print() const override {
        return std::make_unique<Quick<platform::vision::FeaturePrintObservation>>();
    }
    Made<platform::vision::FaceObservation> face_capture_quality() const override {
        return std::make_unique<Quick<platform::vision::FaceObservation>>();
    }
    Made<platform::vision::FaceObservation> face_landmarks() const override {
        return std::make_unique<Quick<platform::vision::FaceObservation>>();
    }
    Made<platform::vision::RegionObservation> text_rectangles() const override {
        return std::make_unique<Quick<platform::vision::RegionObservation>>();
    }
    Made<platform::vision::RegionObservation> document_segmentation() const override {
        return std::make_unique<Quick<platform::vision::RegionObservation>>();
    }
    Made<platform::vision::ClassificationObservation> classify_image() const override {
        return std::make_unique<Quick<platform::vision::ClassificationObservation>>();
    }
    Made<platform::vision::SaliencyObservation> saliency() const override {
        return std::make_unique<Quick<platform::vision::SaliencyObservation>>();
    }
    Made<platform::vision::AestheticsObservation> aesthetics() const override {
        return std::make_unique<Quick<platform::vision::AestheticsObservation>>();
    }
};

// Adapters are given its address, so it lives for the whole program.
const QuickFactory quick_requests;

// Folds value and error into one string, so a table of cases can hold either outcome. A pause
// carries its reason, as in paused("system_sleep").
std::string error_text(const Result<>& r) { return r ? "success" : description(r.error()); }

// Starts from a library with two photos, A and B, and makes the adapter on first use, so a test
// can change the library or put in an adapter of its own before that.
class PhotoAdapterTest : public ::testing::Test {
public:
    void SetUp() override { write({image_asset("A"), image_asset("B")}); }

    // Photo files go to disk before the index that names them. The first call opens the library;
    // later ones reload it in place, so an adapter made earlier keeps the same library and pushes
    // the change to its sink. Tests that go on to compare lists clear the calls afterwards.
    void write(std::vector<pp::Asset> assets, std::vector<pp::Album> albums = {}) {
        index.assets = std::move(assets);
        index.albums = std::move(albums);
        // A file that is already there keeps its content, so a test that needs other bytes writes
        // them first; the rest get a 64x48 JPEG.
        for (const auto& a : index.assets)
            for (const auto& r : a.resources)
                if (r.local && !folder.exists(r.file)) folder.write_file(r.file, jpeg(64, 48));
        folder.write_index(index);
        if (!library) library = folder.open();
        else ASSERT_TRUE(library->reload_and_publish({.described = true}));
    }

    // Making the adapter registers its listeners, so a test that raises a system event before its
    // first scan calls this first; an adapter made later would have missed the event.
    std::shared_ptr<OVPhotoLibraryAdapter> adapter() {
        if (!adapter_)
            adapter_ = OVPhotoLibraryAdapter::make(sink.make(), library, {.system = system, .requests = &quick_requests});
        return adapter_;
    }

    // Runs a scan and blocks until its completion. No ids means the whole library, while an empty
    // list means no assets. With hash set the original bytes are streamed too; without it the
    // begin, chunk, end and finish calls do not occur.
    Result<> scan(std::optional<std::vector<std::string>> ids = std::nullopt, bool hash = true,
                  std::string job = "job") {
        std::promise<Result<>> done;
        adapter()->scan(job, std::move(ids), hash, [&](Result<> r) { done.set_value(std::move(r)); });
        // The future may be taken after the scan has begun, even after set_value, since the
        // promise keeps the value.
        auto f = done.get_future();
        // Generous: one scan runs the real analysis, which loads the face models and is slow on a busy machine.
        if (f.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
            ADD_FAILURE() << "scan did not complete";
            return std::unexpected(Failure(OVAppleError::timeout()));
        }
        // The adapter is idle only once the completion has returned.
        const auto idle_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A next scan started too early would be refused as scan_already_running, so the wait is
        // done here for all callers.
        while (adapter()->isScanning() && std::chrono::steady_clock::now() < idle_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return f.get();
    }

    // Members are destroyed from the last to the first, so the fixture lets go of the adapter
    // before the sink, system and library it works with.
    RecordingSink sink;
    std::shared_ptr<ps::FakeSystem> system = std::make_shared<ps::FakeSystem>();
    LibraryFolder folder;
    pp::Index index;
    std::shared_ptr<pp::Library> library;
    std::shared_ptr<OVPhotoLibraryAdapter> adapter_;
};

// ---- state, observers, pauses and checkpoint

TEST_F(PhotoAdapterTest, SleepWhileIdleThenScanBeforeAndAfterWake) {
    adapter();
    system->will_sleep();
    EXPECT_TRUE(sink.snapshot().empty());
    // Sleep that began while idle is found at the scan's first checkpoint and named
    // background_or_sleep; sleep during a scan is named system_sleep. Here no pause is pushed, so
    // the sink stays empty.
    EXPECT_EQ(error_text(scan()), "paused(\"background_or_sleep\")");
    EXPECT_TRUE(sink.snapshot().empty());
    system->did_wake();
    EXPECT_EQ(error_text(scan()), "success");
}

TEST_F(PhotoAdapterTest, ThermalPressureAtTheFirstCheckpoint) {
    adapter();
    system->set_thermal_state(ps::ThermalState::serious);  // idle: recorded, nothing sent
    EXPECT_TRUE(sink.snapshot().empty());
    // The thermal state lasts, so the first checkpoint stops the scan before any metadata. Unlike
    // sleep found at this point, it is also pushed as a pause that carries the job's name.
    EXPECT_EQ(error_text(scan()), "paused(\"thermal_pressure\")");
    EXPECT_EQ(sink.snapshot(), (Calls{"pause job thermal_pressure"}));
}

TEST_F(PhotoAdapterTest, AccessLevelsAtCheckpoints) {
    struct Case {
        int status;
        std::string outcome;
    };
    // Limited access is enough for a scan. The other three levels end it with one and the same
    // reason, so a caller cannot tell a refusal from a question not yet asked.
    for (auto c : {Case{pp::kLimited, "success"}, Case{pp::kAuthorized, "success"},
                   Case{pp::kDenied, "unavailable(\"photos_access_revoked\")"},
                   Case{pp::kRestricted, "unavailable(\"photos_access_revoked\")"},
                   Case{pp::kNotDetermined, "unavailable(\"photos_access_revoked\")"}}) {
        library->set_authorization_status(c.status);
        EXPECT_EQ(error_text(scan(std::nullopt, false)), c.outcome) << c.status;
    }
}

TEST_F(PhotoAdapterTest, SleepDuringAScanReportsTheRecordedReasonFirst) {
    sink.hook = [&](const std::string& call) {
        if (call == "metadata A") system->will_sleep();
    };
    // By the next checkpoint the system is asleep as well, and that alone would give
    // background_or_sleep. The reason recorded at the event is looked at first, and metadata B is
    // not pushed.
    EXPECT_EQ(error_text(scan()), "paused(\"system_sleep\")");
    EXPECT_EQ(sink.snapshot(), (Calls{"metadata A", "pause job system_sleep"}));
}

TEST_F(PhotoAdapterTest, MemoryPressureAndPluginPausesStopTheScan) {
    sink.hook = [&](const std::string& call) {
        // A memory warning is an event and leaves no lasting state, so the same adapter can scan
        // again below, where sleep or a serious thermal state would still stop it.
        if (call == "should A") system->memory_pressure(ps::MemoryPressure::warning);
    };
    EXPECT_EQ(error_text(scan()), "paused(\"memory_pressure\")");
    EXPECT_EQ(sink.count("pause job memory_pressure"), 1u);
    // A pause while idle is forgotten by the next scan.
    sink.hook = nullptr;
    adapter()->pause("user_cancelled");
    EXPECT_EQ(error_text(scan()), "success");
}

TEST_F(PhotoAdapterTest, ChangeCallbacksBeforeAndAfterAScan) {
    adapter();
    library->publish({.changed = {"A"}});
    // No scan has fetched the library yet, so the change counts as full and names nothing, though
    // A was given. With no scan running, no pause is sent.
    EXPECT_EQ(sink.snapshot(), (Calls{"invalidate [] full"}));
    ASSERT_EQ(error_text(scan(std::nullopt, false)), "success");
    struct Case {
        pp::ChangeSpec change;
        Calls calls;
    };
    // Three kinds of change during a scan. Without details the whole library is invalid and the
    // scan pauses; an incremental change names its assets, changed ones before removed ones, and
    // sends no pause; a change that is not incremental keeps its names but is full and pauses.
    std::vector<Case> cases = {
        {{.described = false}, {"invalidate [] full", "pause job photo_library_changed"}},
        {{.changed = {"A"}, .removed = {"B"}, .incremental = true}, {"invalidate [A,B] partial"}},
        {{.changed = {"A"}, .incremental = false}, {"invalidate [A] full", "pause job photo_library_changed"}},
    };
    for (const auto& c : cases) {
        // The job is set only while a scan runs: hold one open in its first push.
        std::promise<void> inside, release;
        sink.calls.clear();
        sink.hook = [&](const std::string& call) {
            if (call == "metadata A") {
                inside.set_value();
                release.get_future().wait();
            }
        };
        std::promise<Result<>> done;
        adapter()->scan("job", std::nullopt, false, [&](Result<> r) { done.set_value(r); });
        inside.get_future().wait();
        sink.hook = nullptr;
        {
            std::lock_guard guard(sink.mutex);
            // Drops the metadata A that signalled the scan, so the list below holds what the
            // change caused and nothing else.
            sink.calls.clear();
        }
        // Publish is expected to deliver the change before it returns, so the sink is read at
        // once, with the scan still held in its push.
        library->publish(c.change);
        EXPECT_EQ(sink.snapshot(), c.calls);
        release.set_value();
        auto outcome = done.get_future().get();
        while (adapter()->isScanning()) std::this_thread::yield();
        if (c.calls.back().starts_with("pause")) EXPECT_EQ(error_text(outcome), "paused(\"photo_library_changed\")");
        else EXPECT_EQ(error_text(outcome), "changedAsset");  // A was named, then reached in the second pass
    }
}

TEST_F(PhotoAdapterTest, IncrementalChangeMarksAssetsForLaterCheckpoints) {
    ASSERT_EQ(error_text(scan(std::nullopt, false)), "success");
    // B is named here with no scan running. The checkpoint for A passes, since a change counts
    // against the assets it names.
    library->publish({.changed = {"B"}});
    // The scan that follows starts with a clean set.
    EXPECT_TRUE(adapter()->checkpoint(std::string_view("A")));
    // Made while the scan runs, the same change sticks, and the second pass fails when it reaches
    // B.
    sink.hook = [&](const std::string& call) {
        if (call == "metadata A") library->publish({.changed = {"B"}});
    };
    EXPECT_EQ(error_text(scan(std::nullopt, false)), "changedAsset");
}

// ---- asset records

TEST(PhotoMetadata, RecordKeysFlagsAndSignature) {
    auto a = image_asset("A/L0/001", 30, 20);
    // Input for the flags below: the subtype bits for screenshot and livePhoto, the source type
    // for shared, the adjustment resource for edited.
    a.media_subtypes = 4 | 8;
    a.source_type = 2;
    a.burst_identifier = "burst";
    a.resources.push_back({7, "com.apple.adjustment", "Adjustments.plist", "files/adj", true});
    auto m = OVPhotoLibraryAdapter::metadata(a, {"Z", "K"}, {14, 0, 0});
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->screenshot);
    EXPECT_TRUE(m->livePhoto);
    EXPECT_TRUE(m->shared);
    EXPECT_TRUE(m->edited);
    // The albums went in as Z, K and come out sorted, so the order in which they were fetched does
    // not show in the record.
    EXPECT_EQ(m->albumIdentifiers, (std::vector<std::string>{"K", "Z"}));
    auto json = OVPhotoEncoding::json(*m);
    ASSERT_TRUE(json);
    const std::string keys[] = {"albumIdentifiers", "assetIdentifier", "burstIdentifier", "creationTime", "edited",
                                "favorite", "livePhoto", "localAvailability", "mediaType", "modificationSignature",
                                "modificationTime", "pixelHeight", "pixelWidth", "preprocessingVersion", "resources",
                                "screenshot", "shared", "thumbnailAvailability", "visionRevision"};
    auto parsed = nlohmann::json::parse(*json);
    std::size_t at = 0;
    // Each key must stand further on than the one before it, which shows that the text itself is
    // sorted; the parsed object would hide that. The first passes because the opening brace puts
    // it at position 1, above the starting 0.
    for (const auto& key : keys) {
        auto found = json->find("\"" + key + "\":");
        ASSERT_NE(found, std::string::npos) << key;
        EXPECT_GT(found, at) << key;
        at = found;
    }
    EXPECT_EQ(parsed.size(), std::size(keys));  // no originalBytes, no unavailableReason
    // Slashes are written with a backslash in front. JSON reads both forms as the same string, so
    // the check must look at the text before parsing.
    EXPECT_NE(json->find("\"assetIdentifier\":\"A\\/L0\\/001\""), std::string::npos);
    EXPECT_EQ(parsed["visionRevision"], 2);
    // The revision follows the system version passed in: 2 for 14, 1 for 13.
    EXPECT_EQ(OVPhotoLibraryAdapter::metadata(a, {}, {13, 0, 0})->visionRevision, 1);

    // The signature: its own sorted keys, base64 of the text.
    const std::string signature = m->modificationSignature;
    EXPECT_EQ(signature.size() % 4, 0u);

    struct Case {
        std::string name;
        std::function<void(pp::Asset&, std::vector<std::string>&)> edit;
        bool same;
    };
    // The signature moves with the favourite flag, the set of albums, the modification date and
    // the resource names. It stays put for album order, burst and subtypes.
    std::vector<Case> cases = {
        {"albums in another order", [](auto&, auto& albums) { albums = {"K", "Z"}; }, true},
        {"favourite", [](auto& x, auto&) { x.favorite = true; }, false},
        {"one more album", [](auto&, auto& albums) { albums.push_back("Q"); }, false},
        {"modified", [](auto& x, auto&) { *x.modification_date += 1; }, false},
        {"resource renamed", [](auto& x, auto&) { x.resources[0].original_filename = "other"; }, false},
        {"burst and subtypes do not count", [](auto& x, auto&) { x.burst_identifier.reset(); x.media_subtypes = 0; },
         true},
    };
    for (const auto& c : cases) {
        // Starts from fresh copies each time, so edits do not add up across cases.
        auto copy = a;
        std::vector<std::string> albums{"Z", "K"};
        c.edit(copy, albums);
        auto other = OVPhotoLibraryAdapter::metadata(copy, albums, {14, 0, 0});
        EXPECT_EQ(other->modificationSignature == signature, c.same) << c.name;
    }
}

TEST(PhotoMetadata, NoModificationDateLeavesBothKeysOut) {
    auto a = image_asset("A");
    // A date or burst that is absent leaves its key out rather than writing null.
    a.modification_date.reset();
    a.burst_identifier.reset();
    auto m = OVPhotoLibraryAdapter::metadata(a, {});
    auto json = nlohmann::json::parse(*OVPhotoEncoding::json(*m));
    EXPECT_FALSE(json.contains("modificationTime"));
    EXPECT_TRUE(json.contains("creationTime"));
    EXPECT_FALSE(json.contains("burstIdentifier"));
    std::string raw;
    for (char c : std::string(m->modificationSignature)) raw += c;
    // Decoded signature text has no modification key.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string decoded;
    // Base64 by hand: each character adds six bits, and once eight or more are held the top eight
    // go out as a byte. The text starts with "ey", so 30 and 50 give 30 * 64 + 50 = 1970 with 12
    // bits held; 1970 >> 4 is 123, an opening brace, and 4 bits stay. Bits already used remain in
    // value and are cut off by the 0xff mask.
    int bits = 0, value = 0;
    for (char c : raw) {
        // Padding carries no bits, so the text ends here.
        if (c == '=') break;
        value = (value << 6) | int(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded += char((value >> bits) & 0xff);
        }
    }
    auto sig = nlohmann::json::parse(decoded);
    EXPECT_FALSE(sig.contains("modification"));
    EXPECT_EQ(sig["id"], "A");
    // The signature's keys are sorted, so albums comes first, ahead of id.
    EXPECT_EQ(decoded.substr(0, 11), "{\"albums\":[");
}

TEST_F(PhotoAdapterTest, AlbumMembershipFollowsFetchOrder) {
    write({image_asset("A"), image_asset("B")}, {{"Z1", {"A"}}, {"A1", {"B", "A"}}});
    auto map = adapter()->albumMembership();
    ASSERT_TRUE(map);
    // The order is that of the albums in the index, Z1 before A1; the sorting by name happens in
    // metadata.
    EXPECT_EQ((*map)["A"], (std::vector<std::string>{"Z1", "A1"}));
    EXPECT_EQ((*map)["B"], (std::vector<std::string>{"A1"}));
    // A name that is in no album has no entry at all, rather than an empty list.
    EXPECT_FALSE(map->contains("C"));
}

// Calls streamResources directly, with one asset S and no scan around it, so no metadata pushes
// mix in with the stream's own calls.
class StreamTest : public PhotoAdapterTest {
public:
    pp::Asset asset() { return library->fetch_assets(std::vector<std::string>{"S"}).at(0); }
    OVPhotoMetadata record() { return *OVPhotoLibraryAdapter::metadata(asset(), {}); }
    Result<> stream() { return adapter()->streamResources("job", asset(), record()); }
    // Resource i is sizes[i] bytes of one letter, written before write runs so that no JPEG is put
    // in its place. The files exist even when local is false; it is the flag that makes the
    // library refuse them.
    void with_resources(std::vector<std::size_t> sizes, bool local = true) {
        auto s = image_asset("S");
        s.resources.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string file = "files/s" + std::to_string(i);
            s.resources.push_back({1, "public.jpeg", "S" + std::to_string(i), file, local});
            folder.write_file(file, std::string(sizes[i], char('a' + i)));
        }
        write({s});
        // An adapter from an earlier round pushes an invalidation for the reload, which would
        // spoil the lists that follow.
        sink.calls.clear();
    }
};

TEST_F(StreamTest, BlocksAreCutIntoChunksOfAtMost64KiB) {
    struct Case {
        std::size_t size;
        Calls chunks;
    };
    // 200000 is three chunks of 65536 and 3392 left over; 65536 fits one exactly, and one byte
    // more needs a second chunk. An empty resource sends no chunk but still gets its end.
    for (const auto& c : {Case{200000, {"chunk S 0 65536", "chunk S 0 65536", "chunk S 0 65536", "chunk S 0 3392"}},
                          Case{65536, {"chunk S 0 65536"}}, Case{65537, {"chunk S 0 65536", "chunk S 0 1"}},
                          Case{0, {}}}) {
        with_resources({c.size});
        // Keeps the library from splitting the data itself, so the cuts seen are the adapter's.
        library->set_data_block_size(1 << 20);  // one block holds it all
        ASSERT_EQ(error_text(stream()), "success") << c.size;
        Calls expected{"begin S"};
        expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
        expected.insert(expected.end(), {"end S 0", "finish S true"});
        EXPECT_EQ(sink.snapshot(), expected) << c.size;
    }
}

TEST_F(StreamTest, TwoResourcesInManifestOrder) {
    with_resources({10, 20});
    ASSERT_EQ(error_text(stream()), "success");
    // The index in chunk and end is the resource's place in the manifest, and one resource is
    // ended before the next sends its first chunk.
    EXPECT_EQ(sink.snapshot(), (Calls{"begin S", "chunk S 0 10", "end S 0", "chunk S 1 20", "end S 1", "finish S true"}));
}

TEST_F(StreamTest, FailuresAfterBeginFinishIncomplete) {
    struct Case {
        std::string name;
        std::function<void(StreamTest&)> arrange;
        std::string outcome;
        Calls calls;
    };
    // A begin that succeeded is followed by one finish, false on failure. With no resources, or
    // with a begin that fails, no finish is sent. A failed chunk push comes back wrapped as
    // unavailable around its text, while a failed end push comes back unchanged.
    std::vector<Case> cases = {
        {"no resources", [](StreamTest& t) { t.with_resources({}); }, "unavailable(\"no_resources\")", {}},
        {"begin fails",
         [](StreamTest& t) {
             t.with_resources({5});
             t.sink.failures.emplace("begin S", Failure(OVAppleError::unavailable("empty_manifest")));
         },
         "unavailable(\"empty_manifest\")",
         {"begin S"}},
        {"second resource not local",
         [](StreamTest& t) {
             t.with_resources({5, 6});
             // The library reads the flag from the index on disk, so the index is written again
             // and reloaded before the stream starts.
             t.index.assets[0].resources[1].local = false;
             t.folder.write_index(t.index);
             ASSERT_TRUE(t.library->reload_and_publish({}));
             t.sink.calls.clear();
         },
         "unavailable(\"Error Domain=tarnwell.photos Code=3 \\\"The resource is not on this computer\\\"\")",
         {"begin S", "chunk S 0 5", "end S 0", "finish S false"}},
        {"a chunk push fails",
         [](StreamTest& t) {
             t.with_resources({5});
             t.sink.failures.emplace("chunk S 0 5", Failure(OVAppleError::invalidImage()));
         },
         "unavailable(\"invalidImage\")",
         {"begin S", "chunk S 0 5", "finish S false"}},
        {"end fails",
         [](StreamTest& t) {
             t.with_resources({5, 6});
             t.sink.failures.emplace("end S 0", Failure(OVAppleError::changedAsset()));
         },
         "changedAsset",
         {"begin S", "chunk S 0 5", "end S 0", "finish S false"}},
    };
    for (const auto& c : cases) {
        // Failures stay until cleared, unlike the calls, which with_resources clears within
        // arrange.
        sink.failures.clear();
        c.arrange(*this);
        EXPECT_EQ(error_text(stream()), c.outcome) << c.name;
        EXPECT_EQ(sink.snapshot(), c.calls) << c.name;
    }
}

TEST_F(StreamTest, PauseMidStreamCancelsTheRequest) {
    with_resources({5000});
    library->set_data_block_size(1000);
    pp::Faults faults;
    // 5000 bytes in blocks of 1000 start at 0, 1000 and so on; the pause comes just before the
    // block at 2000, when at most two chunks are out. No scan is running, yet the pause holds for
    // a stream called directly too.
    faults.before_block = [&](std::uint64_t offset) {
        if (offset == 2000) adapter()->pause("user_cancelled");
    };
    library->set_faults(faults);
    EXPECT_EQ(error_text(stream()), "paused(\"user_cancelled\")");
    auto calls = sink.snapshot();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "finish S false");
    EXPECT_EQ(sink.count("end"), 0u);
    EXPECT_LE(sink.count("chunk"), 2u);  // the block checked after the pause is dropped
}

TEST_F(StreamTest, FinalRevalidationFindsAChange) {
    with_resources({10});
    // Taken before the change, so it describes the asset as it was when the stream was asked for.
    auto expected = record();
    pp::Faults faults;
    // The change is made before the first block and leaves the bytes as they are, so the stream
    // runs to its end before the asset is found to differ from the record it was given.
    faults.before_block = [&](std::uint64_t offset) {
        if (offset != 0) return;
        index.assets[0].favorite = true;
        folder.write_index(index);
        ASSERT_TRUE(library->reload_and_publish({.described = true}));
    };
    library->set_faults(faults);
    EXPECT_EQ(error_text(adapter()->streamResources("job", asset(), expected)), "changedAsset");
    // The first invalidation is the library's own change. The second names S, comes from the check
    // after the last end, and goes out before the finish.
    EXPECT_EQ(sink.snapshot(),
              (Calls{"begin S", "invalidate [] full", "chunk S 0 10", "end S 0", "invalidate [S] partial", "finish S false"}));
}

TEST_F(StreamTest, LateBlockIsDropped) {
    with_resources({10});
    pp::Faults faults;
    // One more block comes after the request has completed. It must not turn up as a chunk behind
    // the finish.
    faults.late_block = true;
    library->set_faults(faults);
    ASSERT_EQ(error_text(stream()), "success");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // give the late block time to arrive
    EXPECT_EQ(sink.snapshot(), (Calls{"begin S", "chunk S 0 10", "end S 0", "finish S true"}));
}

TEST_F(StreamTest, DataRequestThatNeverAnswersTimesOut) {
    with_resources({10});
    pp::Faults faults;
    faults.data_never_answer = true;
    library->set_faults(faults);
    // Kept short so the test does not wait long. The stream still has to close with finish false,
    // though no block came.
    adapter()->setRequestTimeout(0.15);
    EXPECT_EQ(error_text(stream()), "timeout");
    EXPECT_EQ(sink.snapshot(), (Calls{"begin S", "finish S false"}));
}

TEST_F(PhotoAdapterTest, ThumbnailOutcomes) {
    auto a = library->fetch_assets(std::vector<std::string>{"A"}).at(0);
    struct Case {
        std::string name;
        pp::Faults faults;
        double timeout;
        std::function<void()> during;
        std::string outcome;
    };
    pp::Faults never;
    never.images_never_answer = true;
    pp::Faults degraded;
    // A rough picture comes first and must not end the wait; the answer is the full 64x48 one.
    degraded.degraded_first = true;
    pp::Faults failing;
    failing.image_error = pp::library_error(pp::ErrorCode::injected, "no");
    // Slow enough that the pause 60 ms in lands first however busy the
    // machine; the wait ends at the pause, not with the image.
    pp::Faults slow;
    slow.delay = std::chrono::seconds(10);
    // The first case alone should run into its limit. The 30 of the others is far above what they
    // need, so a timeout there means that the wait was not ended by its own event.
    std::vector<Case> cases = {
        {"times out", never, 0.2, nullptr, "timeout"},
        {"paused while waiting", slow, 30, [&] { adapter()->pause("thermal_pressure"); }, "paused(\"thermal_pressure\")"},
        {"degraded first", degraded, 30, nullptr, "64x48"},
        {"platform error", failing, 30, nullptr, "unavailable(\"Error Domain=tarnwell.photos Code=8 \\\"no\\\"\")"},
    };
    for (const auto& c : cases) {
        library->set_faults(c.faults);
        adapter()->setRequestTimeout(c.timeout);
        // The call to thumbnail blocks this thread, so the pause has to come from another.
        std::thread pauser;
        if (c.during)
            pauser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                c.during();
            });
        auto image = adapter()->thumbnail(a);
        if (pauser.joinable()) pauser.join();
        std::string got = image ? std::to_string(image->width()) + "x" + std::to_string(image->height())
                                : description(image.error());
        EXPECT_EQ(got, c.outcome) << c.name;
        // An empty list requests no images, so the faults still set do not touch this scan.
        ASSERT_EQ(error_text(scan(std::vector<std::string>{}, false)), "success");  // clears the recorded pause
    }
}

// ---- the scan

TEST_F(PhotoAdapterTest, ScanPushesInOrder) {
    // The video is in the index but gets no push of any kind.
    auto v = image_asset("V");
    v.media_type = pp::kMediaVideo;
    auto b = image_asset("B");
    b.resources.push_back({7, "com.apple.adjustment", "Adjustments.plist", "files/B.plist", true});
    // Written before the index, so that write does not put a JPEG here. The 70000 bytes are cut
    // into 65536 and 4464.
    folder.write_file("files/B.plist", std::string(70000, 'p'));
    write({image_asset("A"), v, b}, {{"L", {"B"}}});
    library->set_data_block_size(1 << 20);
    sink.cached = {"B"};
    // The real analysis, this once.
    adapter_ = OVPhotoLibraryAdapter::make(sink.make(), library, {.system = system});
    ASSERT_EQ(error_text(scan()), "success");
    // The encoder decides the size, so it is read back from disk; a 64x48 JPEG is small enough for
    // one chunk.
    const auto size_a = std::to_string(folder.read_file("files/A.jpg").size());
    const auto size_b = std::to_string(folder.read_file("files/B.jpg").size());
    // The metadata of both photos goes out before the second pass starts. B is in cached, so it
    // has no observation, but its original bytes are streamed all the same, the photo as 0 and the
    // plist as 1.
    EXPECT_EQ(sink.snapshot(), (Calls{"metadata A", "metadata B",
                                      "should A", "observation A 64x48", "begin A", "chunk A 0 " + size_a, "end A 0",
                                      "finish A true", "metadata A",
                                      "should B", "begin B", "chunk B 0 " + size_b, "end B 0", "chunk B 1 65536",
                                      "chunk B 1 4464", "end B 1", "finish B true", "metadata B"}));
    auto& a = sink.metadata["A"];
    ASSERT_EQ(a.size(), 2u);
    // The first record is sent before the files have been asked for; the second says what the pass
    // found.
    EXPECT_EQ(a[0]["thumbnailAvailability"], "pending");
    EXPECT_EQ(a[0]["localAvailability"], "unknown_until_local_resource_request");
    EXPECT_EQ(a[1]["thumbnailAvailability"], "available");
    EXPECT_EQ(a[1]["localAvailability"], "complete_resources_local");
    auto& bm = sink.metadata["B"];
    EXPECT_EQ(bm[1]["thumbnailAvailability"], "cached_analysis");
    EXPECT_EQ(bm[1]["albumIdentifiers"], nlohmann::json::array({"L"}));
    EXPECT_EQ(bm[1]["edited"], true);
    // Availability differs between the two records and the signature does not, so it does not
    // depend on it.
    EXPECT_EQ(bm[0]["modificationSignature"], bm[1]["modificationSignature"]);
}

TEST_F(PhotoAdapterTest, SecondScanIsRefusedWhileOneRunsAndFromItsCompletion) {
    std::promise<void> inside, release;
    sink.hook = [&](const std::string& call) {
        if (call == "metadata A") {
            inside.set_value();
            release.get_future().wait();
        }
    };
    std::promise<std::string> first, from_completion;
    adapter()->scan("one", std::nullopt, false, [&](Result<> r) {
        // The adapter counts as busy until the completion has returned, so a scan started from
        // inside it is refused.
        adapter()->scan("three", std::nullopt, false,
                        [&](Result<> again) { from_completion.set_value(error_text(again)); });
        first.set_value(error_text(r));
    });
    inside.get_future().wait();
    std::optional<std::string> second;
    std::thread::id caller;
    // A refused scan completes on the caller's thread before scan returns, which is why second can
    // be read below without waiting.
    adapter()->scan("two", std::nullopt, false, [&](Result<> r) {
        second = error_text(r);
        caller = std::this_thread::get_id();
    });
    EXPECT_EQ(second, "unavailable(\"scan_already_running\")");
    EXPECT_EQ(caller, std::this_thread::get_id());
    sink.hook = nullptr;
    release.set_value();
    EXPECT_EQ(first.get_future().get(), "success");
    EXPECT_EQ(from_completion.get_future().get(), "unavailable(\"scan_already_running\")");
    // Two assets in two passes for the first scan, and none from the two that were refused.
    EXPECT_EQ(sink.count("metadata"), 4u);
    while (adapter()->isScanning()) std::this_thread::yield();
    EXPECT_EQ(error_text(scan(std::nullopt, false)), "success");  // idle again afterwards
}

TEST_F(PhotoAdapterTest, IdentifierListsThatNameNothingToPush) {
    auto v = image_asset("V");
    v.media_type = pp::kMediaVideo;
    write({image_asset("A"), v});
    sink.calls.clear();
    // A list that is given but empty pushes nothing, where no list at all would push the whole
    // library.
    EXPECT_EQ(error_text(scan(std::vector<std::string>{})), "success");
    // A video, an unknown name and a repeat are passed over without an error.
    EXPECT_EQ(error_text(scan(std::vector<std::string>{"V", "missing", "V"})), "success");
    EXPECT_TRUE(sink.snapshot().empty());
}

TEST_F(PhotoAdapterTest, ScanEdgeCases) {
    struct Case {
        std::string name;
        std::function<void(PhotoAdapterTest&)> arrange;
        std::string outcome;
        std::function<void(PhotoAdapterTest&)> check;
    };
    std::vector<Case> cases = {
        {"access revoked mid-scan",
         [](PhotoAdapterTest& t) {
             // metadata B is the last push of the first pass, so the next checkpoint sees the loss
             // before A is asked about again. Lost access ends the scan without a pause push.
             t.sink.hook = [&t](const std::string& call) {
                 if (call == "metadata B") t.library->set_authorization_status(pp::kDenied);
             };
         },
         "unavailable(\"photos_access_revoked\")",
         [](PhotoAdapterTest& t) { EXPECT_EQ(t.sink.snapshot(), (Calls{"metadata A", "metadata B"})); }},
        {"incremental change naming an asset ahead",
         [](PhotoAdapterTest& t) {
             // A is in its second pass here and completes it; the check for B fails before the
             // sink is asked about B.
             t.sink.hook = [&t](const std::string& call) {
                 if (call == "should A") t.library->publish({.changed = {"B"}});
             };
         },
         "changedAsset",
         [](PhotoAdapterTest& t) {
             EXPECT_EQ(t.sink.count("invalidate [B] partial"), 1u);
             EXPECT_EQ(t.sink.count("pause"), 0u);
             EXPECT_EQ(t.sink.count("metadata A"), 2u);
             EXPECT_EQ(t.sink.count("should B"), 0u);
         }},
        {"incremental change naming an asset done",
         [](PhotoAdapterTest& t) {
             // A is already done and is not looked at again, so the change does not end this scan.
             t.sink.hook = [&t](const std::string& call) {
                 if (call == "should B") t.library->publish({.changed = {"A"}});
             };
         },
         "success", [](PhotoAdapterTest& t) { EXPECT_EQ(t.sink.count("metadata B"), 2u); }},
        {"non-incremental change",
         [](PhotoAdapterTest& t) {
             // The full invalidation goes out first and the pause directly after it, so the
             // receiver learns what is stale before it hears that the job stops.
             t.sink.hook = [&t](const std::string& call) {
                 if (call == "should A") t.library->publish({.changed = {"A"}, .incremental = false});
             };
         },
         "paused(\"photo_library_changed\")",
         [](PhotoAdapterTest& t) {
             auto calls = t.sink.snapshot();
             auto at = std::find(calls.begin(), calls.end(), "invalidate [A] full");
             ASSERT_NE(at, calls.end());
             EXPECT_EQ(*(at + 1), "pause job photo_library_changed");
         }},
        {"thumbnail not local",
         [](PhotoAdapterTest& t) {
             // A photo that is not local does not end the scan: A gets no observation, its last
             // record says why, and B is analyzed as usual.
             t.index.assets[0].resources[0].local = false;
             t.folder.write_index(t.index);
             ASSERT_TRUE(t.library->reload_and_publish({}));
             t.sink.calls.clear();
         },
         "success",
         [](PhotoAdapterTest& t) {
             EXPECT_EQ(t.sink.count("observation A"), 0u);
             EXPECT_EQ(t.sink.count("observation B"), 1u);
             auto last = t.sink.metadata["A"].back();
             EXPECT_EQ(last["thumbnailAvailability"], "unavailable");
             EXPECT_EQ(last["localAvailability"], "unavailable");  // the resource step's reason wins
             EXPECT_EQ(last["unavailableReason"],
                       "Error Domain=tarnwell.photos Code=3 \"The resource is not on this computer\"");
         }},
    };
    for (const auto& c : cases) {
        // The old hook goes first, since the reload in write can push to the sink and would run
        // it.
        sink.hook = nullptr;
        {
            std::lock_guard guard(sink.mutex);
            sink.calls.clear();
            sink.metadata.clear();
        }
        write({image_asset("A"), image_asset("B")});
        // The first case leaves access denied, and the library is shared by all cases.
        library->set_authorization_status(pp::kAuthorized);
        {
            // Cleared again because the adapter, kept across the cases, has pushed for the reload
            // above.
            std::lock_guard guard(sink.mutex);
            sink.calls.clear();
        }
        c.arrange(*this);
        EXPECT_EQ(error_text(scan()), c.outcome) << c.name;
        sink.hook = nullptr;
        c.check(*this);
    }
}

TEST_F(PhotoAdapterTest, OriginalsOffAndCachedAnalysis) {
    sink.cached = {"A"};
    ASSERT_EQ(error_text(scan(std::nullopt, false)), "success");
    // With originals off no stream calls appear, but each asset still gets its second metadata
    // record. A is in cached and so has no observation.
    EXPECT_EQ(sink.snapshot(), (Calls{"metadata A", "metadata B", "should A", "metadata A", "should B",
                                      "observation B 64x48", "metadata B"}));
    // No resource was asked for, so both records keep the starting value.
    for (const auto& m : sink.metadata["A"]) EXPECT_EQ(m["localAvailability"], "unknown_until_local_resource_request");
    EXPECT_EQ(sink.metadata["A"][1]["thumbnailAvailability"], "cached_analysis");
}

TEST_F(PhotoAdapterTest, SinkFailuresEndTheScanUnlessUnavailable) {
    sink.failures.emplace("observation A 64x48", Failure(OVAppleError::unavailable("sink_says_no")));
    sink.failures.emplace("metadata B", Failure(PlatformError{"OrvaneEngine", 1, "refused"}));
    auto outcome = scan(std::nullopt, false);
    // A platform error from the sink comes back with its own domain and code, while the library's
    // errors in the tests above arrive wrapped as unavailable.
    EXPECT_EQ(error_text(outcome), "Error Domain=OrvaneEngine Code=1 \"refused\"");
    EXPECT_EQ(sink.metadata["A"].size(), 1u);  // the first pass stopped at B
}

// ---- threads

// A sink whose full invalidation calls back into pause, with pauses and
// invalidations racing the pushes and the stream.
TEST_F(PhotoAdapterTest, ConcurrentPausesAndInvalidationsDuringPushesAndStreams) {
    std::vector<pp::Asset> assets;
    for (int i = 0; i < 6; ++i) assets.push_back(image_asset("P" + std::to_string(i)));
    write(assets);
    // Small blocks mean many chunks, and so many points at which a pause or change can fall.
    library->set_data_block_size(512);
    // Weak, because the hook lives in the sink, and a shared pointer there would keep the adapter
    // alive until the sink goes.
    std::weak_ptr<OVPhotoLibraryAdapter> weak = adapter();
    // Calls back into the adapter from inside one of its own pushes. This hangs if the adapter
    // makes that push while holding a lock that pause needs.
    sink.hook = [weak](const std::string& call) {
        if (call.starts_with("invalidate") && call.ends_with("full"))
            if (auto a = weak.lock()) a->pause("library_changed_revalidation_required");
    };
    for (int round = 0; round < 4; ++round) {
        std::atomic<bool> stop{false};
        std::thread noise([&] {
            int n = 0;
            while (!stop.load()) {
                // Steps 0, 6 and 12 publish an incremental change, steps 3, 9 and 15 one that is
                // not, and the steps between pause.
                if (n % 3 == 0) library->publish({.changed = {"P5"}, .incremental = n % 2 == 0});
                else adapter()->pause("memory_pressure");
                // Switches between 30 and 31, both ample for the scan, so that the value is
                // written while a request may be reading it.
                adapter()->setRequestTimeout(30.0 + n % 2);
                ++n;
                // The gap grows from 2 to 5 ms over the rounds, so the noise falls on other points
                // of the scan.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
            }
        });
        auto outcome = scan();
        stop = true;
        noise.join();
        // Which of these comes out depends on timing. A timeout or an unavailable would not be
        // explained by the noise.
        const std::set<std::string> allowed = {"success", "changedAsset", "paused(\"memory_pressure\")",
                                               "paused(\"photo_library_changed\")",
                                               "paused(\"library_changed_revalidation_required\")"};
        EXPECT_TRUE(allowed.contains(error_text(outcome))) << error_text(outcome);
    }
    // Streams never leave a resource half-announced.
    auto calls = sink.snapshot();
    // Counts up at begin and down at finish over all four rounds, so a stream left open shows as a
    // remainder. In "finish P3 false" the last space is at 9, and 9 - 7 = 2 characters give P3.
    std::map<std::string, int> open;
    for (const auto& c : calls) {
        if (c.starts_with("begin ")) ++open[c.substr(6)];
        if (c.starts_with("finish ")) --open[c.substr(7, c.rfind(' ') - 7)];
    }
    for (const auto& [asset, n] : open) EXPECT_EQ(n, 0) << asset;
}

// A feature print that runs until it is cancelled.
struct WaitingPrint : platform::vision::RequestOf<platform::vision::FeaturePrintObservation> {
    explicit WaitingPrint(std::promise<void>* started) : RequestOf(2), started(started) {}
    std::string_view name() const override { return "waiting_print"; }
    std::expected<void, platform::vision::VisionError> run(const platform::vision::Image&) override {
        // Null for requests after the first, because a promise can be set once.
        if (started) started->set_value();
        // The limit lets the thread end even if no cancel arrives; either way the request reports
        // itself as cancelled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cancel_flag().load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::unexpected(platform::vision::cancelled_error());
    }
    std::promise<void>* started;
};

struct WaitingFactory : platform::vision::RequestFactory {
    // Mutable because feature_print is const and still has to hand out the promise and mark it as
    // used.
    mutable std::promise<void> started;
    mutable std::atomic<bool> used{false};
    std::unique_ptr<platform::vision::RequestOf<platform::vision::FeaturePrintObservation>> feature_print()
        const override {
        // exchange returns the old value, so the first request gets the promise and later ones get
        // null, even if two threads ask at once.
        return std::make_unique<WaitingPrint>(used.exchange(true) ? nullptr : &started);
    }
};

TEST_F(PhotoAdapterTest, PauseCancelsTheAnalysisRequestInFlight) {
    WaitingFactory factory;
    adapter_ = OVPhotoLibraryAdapter::make(sink.make(), library, {.system = system, .requests = &factory});
    std::promise<Result<>> done;
    adapter_->scan("job", std::vector<std::string>{"A"}, false, [&](Result<> r) { done.set_value(r); });
    // Once the print is running, the pause can no longer be met by a checkpoint before the
    // analysis, so it has to get through to the request itself.
    factory.started.get_future().wait();
    adapter_->pause("thermal_pressure");
    EXPECT_EQ(error_text(done.get_future().get()), "paused(\"thermal_pressure\")");
    EXPECT_EQ(sink.count("observation"), 0u);
}

// Pauses that keep coming while the analysis ends and frees its requests.
TEST_F(PhotoAdapterTest, PausesRacingTheEndOfAnAnalysis) {
    for (int round = 0; round < 20; ++round) {
        std::thread pauser;
        sink.hook = [&](const std::string& call) {
            // The list holds A alone, so this push comes once in a scan. Assigning to pauser while
            // it still held a running thread would end the program.
            if (call == "should A")
                pauser = std::thread([this, round] {
                    // The delay grows from 0 to 3800 microseconds over the rounds, which moves the
                    // burst of pauses along the analysis.
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
                    for (int i = 0; i < 50; ++i) adapter()->pause("memory_pressure");
                });
        };
        auto outcome = scan(std::vector<std::string>{"A"}, false);
        // The burst may outlast the scan. Pauses recorded after its end are forgotten when the
        // next one starts, so the thread must be done before that.
        if (pauser.joinable()) pauser.join();
        sink.hook = nullptr;
        // Both outcomes are right, since the pauses may come too late to matter; a failure has to
        // carry their reason.
        if (!outcome) {
            EXPECT_EQ(error_text(outcome), "paused(\"memory_pressure\")");
        }
    }
}

TEST_F(PhotoAdapterTest, DestructionUnregistersEverything) {
    adapter();
    // The listeners are in place once the adapter is made, before any scan.
    EXPECT_EQ(system->listener_count(), 4u);
    // The test keeps no other reference, so the destructor runs here.
    adapter_.reset();
    EXPECT_EQ(system->listener_count(), 0u);
    // The library lives on after the adapter, and a change in it must no longer reach the sink.
    library->publish({});
    EXPECT_TRUE(sink.snapshot().empty());
}

}  // namespace
