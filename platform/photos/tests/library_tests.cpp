/*
 * Exercises the photo library from index text up to changes that move files. The first tests turn
 * an index into text and back, feed parse_index faulty text and open folders at the size limit.
 * The others use a fixture that writes one sample index and its files, opens the library on them
 * and then fetches, requests or changes. Answers that come through callbacks are gathered by small
 * collectors guarded by a mutex or a promise, and a test waits on these before it looks at
 * results. Expected counts and names follow from sample_index, so a change there reaches many
 * tests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/photos/library.hpp"
#include "platform/photos/testing.hpp"
#include "platform/vision/testing.hpp"

namespace {

using namespace platform::photos;
using platform::photos::testing::image_asset;
using platform::photos::testing::LibraryFolder;
namespace pvt = platform::vision::testing;

std::vector<std::uint8_t> jpeg(int w, int h) { return pvt::encode(pvt::scene(w, h, 7), pvt::Encoding::jpeg); }

// Three assets with different roles: A/L0/001 is an image with two resources, V is a video, and C
// is an image whose only resource is not local. The image fetches therefore find two assets,
// A/L0/001 and C.
Index sample_index() {
    Index index;
    auto a = image_asset("A/L0/001", 320, 200);
    a.favorite = true;
    a.burst_identifier = "burst-1";
    // The second resource of A/L0/001, at position 1. The data tests read it, and the deletion
    // test expects its file to move along with the photo.
    a.resources.push_back({7, "com.apple.adjustment", "Adjustments.plist", "files/a.plist", true});
    auto v = image_asset("V", 100, 100);
    v.media_type = kMediaVideo;
    auto c = image_asset("C");
    // C leaves the date unset so that the round trip also covers an absent value. With its
    // resource not local, an image request yields no image and a data request yields not_local.
    c.modification_date.reset();
    c.resources[0].local = false;
    index.assets = {a, v, c};
    // AL2 stands before AL1 on purpose: the album fetch expects AL2 first, which sorting by
    // identifier would break.
    index.albums = {{"AL2", {"C", "A/L0/001"}}, {"AL1", {"A/L0/001"}}};
    return index;
}

TEST(PhotoLibraryIndex, WrittenIndexReadsBackEqual) {
    Index index = sample_index();
    // The highest status the index accepts; the fault table below has 7 refused with "0 to 4".
    index.authorization_status = 4;
    auto back = parse_index(write_index(index));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->assets, index.assets);
    EXPECT_EQ(back->albums, index.albums);
    EXPECT_EQ(back->authorization_status, 4);
}

TEST(PhotoLibraryIndex, FaultsAreErrorsNamingThem) {
    const std::string good = write_index(sample_index());
    struct Case {
        std::string name, text, fault;
    };
    // Each row is a name for the report, the index text and a fragment the error message must
    // contain. The last row is well-formed JSON of 40 nested arrays, so "damaged" instead of "must
    // be an object" shows that the depth is refused before the top-level type is looked at.
    std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2), "damaged"},
        {"not json", "{\"assets\": [}", "damaged"},
        {"not an object", "[]", "must be an object"},
        {"assets missing", "{}", "\"assets\" must be an array"},
        {"id missing", R"({"assets":[{"mediaType":1}]})", "\"localIdentifier\" is missing"},
        {"negative width",
         R"({"assets":[{"localIdentifier":"X","mediaType":1,"pixelWidth":-1,"pixelHeight":1,"resources":[]}]})",
         "(X): \"pixelWidth\" must be a non-negative integer"},
        {"repeated asset",
         R"({"assets":[{"localIdentifier":"X","mediaType":1,"pixelWidth":1,"pixelHeight":1,"resources":[]},)"
         R"({"localIdentifier":"X","mediaType":1,"pixelWidth":1,"pixelHeight":1,"resources":[]}]})",
         "\"X\" is listed twice"},
        {"repeated key", R"({"assets":[],"assets":[]})", "duplicate"},
        {"file outside",
         R"({"assets":[{"localIdentifier":"X","mediaType":1,"pixelWidth":1,"pixelHeight":1,"resources":[)"
         R"({"type":1,"uniformTypeIdentifier":"public.jpeg","originalFilename":"x","file":"../x.jpg"}]}]})",
         "\"file\" must be a path inside the library folder"},
        {"album member unknown", R"({"assets":[],"albums":[{"localIdentifier":"L","members":["Q"]}]})",
         "member \"Q\" is no asset"},
        {"status out of range", R"({"assets":[],"authorizationStatus":7})", "0 to 4"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), "damaged"},
    };
    // An accepted text ends the test at once, since there would be no error to read. A wrong code
    // or message is only recorded, and the remaining rows still run.
    for (const auto& c : cases) {
        auto parsed = parse_index(c.text);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().code, std::int64_t(ErrorCode::index_invalid)) << c.name;
        EXPECT_NE(parsed.error().message.find(c.fault), std::string::npos) << c.name << ": " << parsed.error().message;
    }
}

TEST(PhotoLibraryIndex, OversizedIndexFileIsRefusedAtTheBound) {
    LibraryFolder folder;
    const std::string text = write_index(sample_index());
    folder.write_file(std::string(kIndexName), text);
    // The bound is inclusive: a file of exactly max_bytes opens, and a bound one byte lower
    // refuses the same file.
    EXPECT_TRUE(Library::open(folder.path(), {.max_bytes = text.size()}));
    auto refused = Library::open(folder.path(), {.max_bytes = text.size() - 1});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("larger than"), std::string::npos);
    // A folder with no index reports index_unreadable, a different code from the index_invalid of
    // a file that was read but is faulty.
    LibraryFolder empty;
    auto missing = Library::open(empty.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::int64_t(ErrorCode::index_unreadable));
}

// Each test gets its own folder and library, because SetUp runs anew for every one. The index is
// written before the library is opened on it, and C gets no file. The library member is declared
// after the folder, so its reference is dropped before the folder goes away.
class PhotoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.write_index(sample_index());
        folder.write_file("files/A_L0_001.jpg", jpeg(320, 200));
        folder.write_file("files/a.plist", std::string("adjust"));
        folder.write_file("files/V.jpg", jpeg(16, 16));
        library = folder.open();
    }
    LibraryFolder folder;
    std::shared_ptr<Library> library;
};

TEST_F(PhotoLibraryTest, FetchesByIdentifierMediaTypeAndAlbum) {
    // Unknown identifiers are skipped and repeated ones count once, so four names give two assets.
    // The result keeps the order of the request, C before V, although the index lists V first.
    auto byId = library->fetch_assets(std::vector<std::string>{"C", "missing", "C", "V"});
    ASSERT_EQ(byId.count(), 2u);
    EXPECT_EQ(byId.at(0).local_identifier, "C");
    EXPECT_EQ(byId.at(1).local_identifier, "V");
    auto images = library->fetch_assets(kMediaImage);
    ASSERT_EQ(images.count(), 2u);
    EXPECT_EQ(images.at(0).local_identifier, "A/L0/001");
    EXPECT_EQ(library->fetch_assets_in("AL2").count(), 2u);
    auto holding = library->fetch_albums_containing("A/L0/001");
    ASSERT_EQ(holding.size(), 2u);
    EXPECT_EQ(holding[0].local_identifier, "AL2");
    EXPECT_EQ(library->resources_of("A/L0/001").size(), 2u);
    EXPECT_TRUE(library->resources_of("missing").empty());
    EXPECT_EQ(Library::without_folder()->authorization_status(), kRestricted);
    EXPECT_EQ(library->authorization_status(), kAuthorized);
}

TEST_F(PhotoLibraryTest, AuthorizationIsAnsweredOnAnotherThread) {
    library->set_authorization_status(kLimited);
    // The callback hands over both the status and the id of the thread it ran on. get() blocks
    // until then, and the ids are compared on the test's thread.
    std::promise<std::pair<int, std::thread::id>> answer;
    library->request_authorization([&](int status) { answer.set_value({status, std::this_thread::get_id()}); });
    auto [status, thread] = answer.get_future().get();
    EXPECT_EQ(status, kLimited);
    EXPECT_NE(thread, std::this_thread::get_id());
}

// Collects the deliveries of one image request in the order they come. add may run on another
// thread, so it takes the mutex and wakes the waiting test.
struct ImageResult {
    std::vector<std::pair<std::optional<platform::vision::Image>, ImageInfo>> calls;
    std::mutex mutex;
    std::condition_variable cv;
    void add(std::optional<platform::vision::Image> image, const ImageInfo& info) {
        std::lock_guard guard(mutex);
        calls.emplace_back(std::move(image), info);
        cv.notify_all();
    }
    // Waits up to ten seconds for at least n deliveries and answers false if they did not come.
    // The count is checked before sleeping, so deliveries made earlier are not missed.
    bool wait(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
    }
};

TEST_F(PhotoLibraryTest, ImageRequestsFitTheTargetAndMarkDegradedDeliveries) {
    auto asset = library->fetch_assets(std::vector<std::string>{"A/L0/001"}).at(0);
    Faults faults;
    // Makes the library deliver twice, a degraded answer first and the final one after it, which
    // is why the wait below is for two calls.
    faults.degraded_first = true;
    library->set_faults(faults);
    ImageResult r;
    library->request_image(asset, 64, 64, {}, [&](auto image, const ImageInfo& info) { r.add(std::move(image), info); });
    ASSERT_TRUE(r.wait(2));
    EXPECT_TRUE(r.calls[0].second.degraded);
    ASSERT_TRUE(r.calls[1].first);
    EXPECT_FALSE(r.calls[1].second.degraded);
    // The 320x200 photo keeps its shape inside 64x64: the scale is the smaller of 64/320 = 0.2 and
    // 64/200 = 0.32, which gives 64x40.
    EXPECT_EQ(r.calls[1].first->width, 64);
    EXPECT_EQ(r.calls[1].first->height, 40);

    // Not local: no image and no error.
    ImageResult none;
    library->request_image(library->fetch_assets(std::vector<std::string>{"C"}).at(0), 64, 64, {},
                           [&](auto image, const ImageInfo& info) { none.add(std::move(image), info); });
    ASSERT_TRUE(none.wait(1));
    EXPECT_FALSE(none.calls[0].first);
    EXPECT_FALSE(none.calls[0].second.error);
}

TEST_F(PhotoLibraryTest, ImageRequestCancelledBeforeDelivery) {
    Faults faults;
    // Holds the delivery back for 200 ms so that the cancel below comes first; without the delay
    // the image could win the race.
    faults.delay = std::chrono::milliseconds(200);
    library->set_faults(faults);
    ImageResult r;
    auto id = library->request_image(library->fetch_assets(kMediaImage).at(0), 64, 64, {},
                                     [&](auto image, const ImageInfo& info) { r.add(std::move(image), info); });
    library->cancel_image_request(id);
    // A cancelled request still answers its handler, with the cancelled mark and no image, so a
    // caller waiting for an answer is not left hanging.
    ASSERT_TRUE(r.wait(1));
    EXPECT_TRUE(r.calls[0].second.cancelled);
    EXPECT_FALSE(r.calls[0].first);
}

// Collects one data request: the size of each block, the joined bytes and the completion. Both
// handlers capture this object, so it has to outlive the request.
struct DataResult {
    std::vector<std::size_t> blocks;
    std::string bytes;
    // The outer optional says whether the completion has come, the inner one whether it carried an
    // error. A success is therefore an engaged outer value holding an empty inner one.
    std::optional<std::optional<LibraryError>> done;
    std::mutex mutex;
    std::condition_variable cv;
    DataHandler on_data() {
        return [this](std::span<const std::uint8_t> block) {
            std::lock_guard guard(mutex);
            blocks.push_back(block.size());
            bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
        };
    }
    DataCompletion on_done() {
        return [this](std::optional<LibraryError> error) {
            std::lock_guard guard(mutex);
            // Assigning an empty error still engages the outer optional, so success ends wait()
            // just as failure does. Notifying under the lock keeps wait() from returning before
            // the notification is done.
            done = error;
            cv.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done.has_value(); });
    }
};

TEST_F(PhotoLibraryTest, DataArrivesInBlocksThenOneCompletion) {
    std::string content(1000, 'x');
    // The alphabet repeats every 26 bytes, which does not divide 300, so the blocks begin with
    // different letters (a, o, c, q) and swapped or repeated blocks would show in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    folder.write_file("files/a.plist", content);
    library->set_data_block_size(300);
    DataResult r;
    // Resource 1 is the adjustment file, rewritten above after the library was opened, so the
    // content has to be read when it is requested.
    library->request_data(library->resources_of("A/L0/001")[1], r.on_data(), r.on_done());
    ASSERT_TRUE(r.wait());
    EXPECT_FALSE(*r.done);
    // 1000 bytes in blocks of 300 make three full blocks and a last one of 100.
    EXPECT_EQ(r.blocks, (std::vector<std::size_t>{300, 300, 300, 100}));
    EXPECT_EQ(r.bytes, content);

    DataResult remote;
    library->request_data(library->resources_of("C")[0], remote.on_data(), remote.on_done());
    ASSERT_TRUE(remote.wait());
    ASSERT_TRUE(*remote.done);
    EXPECT_EQ((*remote.done)->code, std::int64_t(ErrorCode::not_local));
    EXPECT_TRUE(remote.blocks.empty());
}

TEST_F(PhotoLibraryTest, DataRequestCancelledMidStream) {
    folder.write_file("files/a.plist", std::string(10000, 'z'));
    library->set_data_block_size(100);
    std::shared_ptr<RequestId> id = std::make_shared<RequestId>(0);
    std::promise<void> started;
    Faults faults;
    bool once = false;
    // Runs before a block is sent. At offset 300, the fourth block of 100 bytes, it wakes the test
    // and sleeps 50 ms to give it time to cancel. The flag matters because a promise throws if it
    // is set twice.
    faults.before_block = [&](std::uint64_t offset) {
        if (offset == 300 && !once) {
            once = true;
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    library->set_faults(faults);
    DataResult r;
    *id = library->request_data(library->resources_of("A/L0/001")[1], r.on_data(), r.on_done());
    started.get_future().wait();
    library->cancel_data_request(*id);
    ASSERT_TRUE(r.wait());
    ASSERT_TRUE(*r.done);
    EXPECT_EQ((*r.done)->code, std::int64_t(ErrorCode::cancelled));
    // Only an upper bound is checked, since timing decides how many blocks go out before the
    // cancel is noticed.
    EXPECT_LT(r.bytes.size(), 10000u);
}

TEST_F(PhotoLibraryTest, ChangeDetailsDescribeTheFetch) {
    // Taken before the change and holding A/L0/001 and C. The observer asks for the change as seen
    // by this result, not by the whole library.
    auto fetch = library->fetch_assets(kMediaImage);
    std::optional<ChangeDetails> seen;
    bool called = false;
    auto id = library->add_change_observer([&](const Change& change) {
        called = true;
        seen = change.details_for(fetch);
    });
    auto index = sample_index();
    index.assets.push_back(image_asset("D"));
    folder.write_index(index);
    // The new index is already on disk, and this call reads it and tells the observers. The
    // results are read right after it with no wait, so the observer must have run by the time it
    // returns. V is a video and zzz is unknown, so neither appears in the details of an image
    // fetch; D is an image and raises the count from two to three.
    ASSERT_TRUE(library->reload_and_publish({.changed = {"C", "V"}, .removed = {"zzz"}, .inserted = {"D"}}));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->changed, std::vector<std::string>{"C"});
    EXPECT_TRUE(seen->removed.empty());
    EXPECT_EQ(seen->inserted, std::vector<std::string>{"D"});
    EXPECT_TRUE(seen->has_incremental_changes);
    EXPECT_EQ(seen->after.count(), 3u);

    // A change without a description gives no details. The observer overwrites the earlier value
    // with an empty one, which is what the check sees.
    library->publish({.described = false});
    EXPECT_FALSE(seen);
    library->remove_change_observer(id);
    called = false;
    library->publish({});
    EXPECT_FALSE(called);
}

// Turns the completion callback into a future. A promise can be set only once, so a second
// completion would throw instead of passing unnoticed.
struct ChangeResult {
    std::promise<std::pair<bool, std::optional<LibraryError>>> promise;
    std::function<void(bool, std::optional<LibraryError>)> completion() {
        return [this](bool ok, std::optional<LibraryError> error) { promise.set_value({ok, error}); };
    }
};

TEST_F(PhotoLibraryTest, DeletionMovesFilesIntoRecentlyDeletedAndDropsTheAssets) {
    const std::string photo = folder.read_file("files/A_L0_001.jpg");
    std::vector<std::string> removed;
    // Fetched before the deletion, because the details list as removed only what this earlier
    // result contained.
    auto before = library->fetch_assets(kMediaImage);
    library->add_change_observer([&](const Change& change) {
        if (auto d = change.details_for(before)) removed = d->removed;
    });
    ChangeResult r;
    library->perform_changes(
        [&](ChangeRequests& changes) { changes.delete_assets(library->fetch_assets(std::vector<std::string>{"A/L0/001"})); },
        r.completion());
    auto [ok, error] = r.promise.get_future().get();
    ASSERT_TRUE(ok) << (error ? error->message : "");
    EXPECT_FALSE(folder.exists("files/A_L0_001.jpg"));
    EXPECT_FALSE(folder.exists("files/a.plist"));
    // The new name joins the identifier with its slashes as underscores, the position of the
    // resource and the old file name. The photo is resource 0 and the adjustment file resource 1.
    EXPECT_EQ(folder.read_file("Recently Deleted/A_L0_001-0-A_L0_001.jpg"), photo);
    EXPECT_TRUE(folder.exists("Recently Deleted/A_L0_001-1-a.plist"));
    EXPECT_EQ(library->fetch_assets(kMediaImage).count(), 1u);
    // AL2 held C and A/L0/001, so dropping the asset also takes it out of the album and leaves C.
    EXPECT_EQ(library->fetch_assets_in("AL2").count(), 1u);
    // The index on disk agrees, and a fresh library sees the same.
    EXPECT_EQ(folder.open()->fetch_assets(kMediaImage).count(), 1u);
    EXPECT_EQ(removed, std::vector<std::string>{"A/L0/001"});
}

TEST_F(PhotoLibraryTest, DeletionOutcomesChosenByTheTest) {
    struct Case {
        ChangeOutcome outcome;
        int status;
        bool error;
    };
    // Three ways to fail: without an error, with one, and a change that would apply but is refused
    // because access is denied. Each must leave files and index alone, which also lets the next
    // case start from the same two images.
    for (auto c : {Case{ChangeOutcome::fail_without_error, kAuthorized, false},
                   Case{ChangeOutcome::fail_with_error, kAuthorized, true},
                   Case{ChangeOutcome::apply, kDenied, true}}) {
        Faults faults;
        faults.change_outcome = c.outcome;
        library->set_faults(faults);
        library->set_authorization_status(c.status);
        ChangeResult r;
        library->perform_changes([&](ChangeRequests& changes) { changes.delete_assets(library->fetch_assets(kMediaImage)); },
                                 r.completion());
        auto [ok, error] = r.promise.get_future().get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.has_value(), c.error);
        EXPECT_TRUE(folder.exists("files/A_L0_001.jpg"));
        EXPECT_EQ(library->fetch_assets(kMediaImage).count(), 2u);
    }
}

}  // namespace
