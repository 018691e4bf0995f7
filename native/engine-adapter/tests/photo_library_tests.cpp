// Photos scans and reviewed deletions over a generated library folder, the
// engine a fake that records every call.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fake_photo_engine.hpp"
#include "engine_adapter/plugin.hpp"
#include "ov_apple/photo_library_adapter.hpp"
#include "platform/photos/testing.hpp"
#include "platform/system/testing.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace pc = platform::channel;
namespace pp = platform::photos;
namespace pt = platform::vision::testing;
namespace stdfs = std::filesystem;
using nlohmann::json;
using orvane_engine::OrvaneEnginePlugin;
using ov_apple::OVAppleError;
using pc::Value;

pc::List texts(std::initializer_list<const char*> items) {
    pc::List list;
    for (const char* item : items) list.emplace_back(item);
    return list;
}

// Runs the plugin over a real library folder with three assets while the engine is a fake with
// global state. Tests set fake_engine::statuses to make a named engine call refuse, or
// fake_engine::inside to run code during a call, then send a request with call and inspect the
// recorded calls with fake_engine::take. Library, plugin and slot state are checked directly.
class PhotoLibrary : public ::testing::Test {
protected:
    test_support::TempDir dir_{"ov-photo-library"};  // first made, last gone

    void SetUp() override {
        fake_engine::reset();
        home = dir_.path();
        pp::Index index;
        for (const char* id : {"a", "b", "c"}) {
            index.assets.push_back(pp::testing::image_asset(id, 64, 48));
            // The character code selects the scene: "a" gives 97, "b" 98 and "c" 99, so the three
            // files differ in content.
            folder.write_file(std::string("files/") + id + ".jpg",
                              pt::encode(pt::scene(64, 48, std::uint32_t(id[0])), pt::Encoding::jpeg));
        }
        // This is asset "a", the first one pushed above. The proofs test relies on it being the
        // one favourite.
        index.assets[0].favorite = true;
        index.albums.push_back({"album-1", {"a", "c"}});
        folder.write_index(index);
        library = folder.open();
        library->set_authorization_status(pp::kAuthorized);
        plugin = OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {system, home, "/opt/tarnwell.app", [lib = library] { return lib->authorization_status(); }, nullptr, {},
             nullptr, library});
    }
    void TearDown() override {
        fake_engine::reset();
        plugin.reset();
    }

    // Pumps the queue until the callback has run and returns the reply. The callback also notes
    // whether a job is still active at the very moment of the reply, which a check made after this
    // returns could not tell, since the slot might have been released in between.
    pc::Reply call(const std::string& method, Value arguments) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) {
            reply = std::move(r);
            slot_held_at_reply = plugin->active_job().has_value();
        });
        // Only a hang guard: the photo work behind a reply is slow on a loaded machine.
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }, std::chrono::seconds(60)));
        return reply.value_or(pc::Reply::error("no reply"));
    }

    // Builds complete, confirmed arguments, so a test varies just the part it is about. By default
    // all three assets count as reviewed and none is kept by hand.
    static pc::Map deletion(pc::List assets, pc::List reviewed = texts({"a", "b", "c"}), pc::List keeps = {}) {
        return pc::Map{{"confirmed", true},
                       {"scanJobId", "scan-1"},
                       {"assetIds", Value(std::move(assets))},
                       {"reviewedAssetIds", Value(std::move(reviewed))},
                       {"manualKeeps", Value(std::move(keeps))}};
    }

    // The accepted flag says whether the engine took the delete status. It sets completed and
    // journalRecorded directly and requiresReconciliation inversely. With success(1, false) the
    // photo has still been moved, so removed stays 1. The reclaimed bytes are null, as the photo
    // still awaits permanent deletion.
    static pc::Reply success(std::int64_t removed, bool accepted) {
        return pc::Reply::success(pc::Map{{"completed", accepted},
                                          {"removed", Value::int64(removed)},
                                          {"movedItems", Value::int64(removed)},
                                          {"destination", "recentlyDeleted"},
                                          {"actualReclaimedBytes", Value()},
                                          {"awaitingPermanentDeletion", true},
                                          {"journalRecorded", accepted},
                                          {"requiresReconciliation", !accepted}});
    }

    bool in_library(const std::string& id) { return library->fetch_assets(std::vector<std::string>{id}).count() == 1; }

    // Computes the expected signature through the adapter, from the asset, the albums containing
    // it and the system version. The id must exist in the library, since the first fetched asset
    // is read without a check.
    std::string signature_of(const std::string& id) {
        const auto fetched = library->fetch_assets(std::vector<std::string>{id});
        std::vector<std::string> albums;
        for (const auto& album : library->fetch_albums_containing(id)) albums.push_back(album.local_identifier);
        return ov_apple::OVPhotoLibraryAdapter::metadata(fetched.at(0), albums, system->version())
            .value()
            .modificationSignature;
    }

    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<platform::system::FakeSystem> system = std::make_shared<platform::system::FakeSystem>();
    pp::testing::LibraryFolder folder;
    std::shared_ptr<pp::Library> library;
    std::shared_ptr<OrvaneEnginePlugin> plugin;
    std::string home;
    // Starts as true so that a test expecting a released slot fails if no reply ever ran the
    // callback.
    bool slot_held_at_reply = true;
};

}  // namespace

TEST_F(PhotoLibrary, StepARefusesInOrderAndTouchesNothing) {
    const auto confirmation = pc::Reply::error("confirmation", "Confirm deletion of the reviewed photos first");
    const auto access = pc::Reply::error("access", "Photos permission is unavailable");
    // The map is taken by value, so each case alters its own copy and good stays intact for the
    // next one.
    auto with = [](pc::Map map, const char* key, Value value) {
        map.set(key, std::move(value));
        return map;
    };
    auto without = [](const pc::Map& map, std::string_view key) {
        pc::Map out;
        for (const auto& [k, v] : map) {
            if (*k.get_string() != key) out.set(k, v);
        }
        return out;
    };
    const pc::Map good = deletion(texts({"b"}));
    struct Case {
        std::string name;
        Value arguments;
        int authorization;
        pc::Reply expected;
    };
    // Status 3 lets a request past the access check, while 2 and 0 do not. The row with both bad
    // arguments and status 2 fixes the order: arguments are judged first, so the answer is the
    // confirmation error and not the access error.
    const std::vector<Case> cases = {
        {"not a map", Value(3), 3, confirmation},
        {"confirmed false", with(good, "confirmed", false), 3, confirmation},
        {"confirmed text", with(good, "confirmed", "true"), 3, confirmation},
        {"confirmed absent", without(good, "confirmed"), 3, confirmation},
        {"scanJobId null, jobId valid", with(with(good, "scanJobId", Value()), "jobId", "scan-1"), 3, confirmation},
        {"assetIds empty", with(good, "assetIds", pc::List{}), 3, confirmation},
        {"assetIds not texts", with(good, "assetIds", pc::List{Value(1)}), 3, confirmation},
        {"reviewed absent", without(good, "reviewedAssetIds"), 3, confirmation},
        {"keeps absent", without(good, "manualKeeps"), 3, confirmation},
        {"bad arguments and no access", without(good, "manualKeeps"), 2, confirmation},
        {"denied", good, 2, access},
        {"not determined", good, 0, access},
    };
    for (const auto& c : cases) {
        library->set_authorization_status(c.authorization);
        EXPECT_EQ(call("deletePhotos", c.arguments), c.expected) << c.name;
    }
    // No case may have reached the engine, not even to validate. One check after the loop covers
    // every case, because the fake keeps its record until it is taken.
    EXPECT_TRUE(fake_engine::take().empty());
    EXPECT_FALSE(plugin->active_job());
    EXPECT_TRUE(in_library("b"));
}

TEST_F(PhotoLibrary, ProofsOfFoundMissingAndRepeatedIds) {
    // The repeated "a" collapses into a single entry. An unknown id is not an error: "gone" gets
    // an entry with an empty signature and accessible set to false.
    const json proofs = plugin->photoProofs({"a", "gone", "a", "b"}).value();
    EXPECT_EQ(proofs, (json{{"a", {{"id", "a"}, {"signature", signature_of("a")}, {"accessible", true},
                                   {"favorite", true}, {"manualKeep", false}}},
                            {"b", {{"id", "b"}, {"signature", signature_of("b")}, {"accessible", true},
                                   {"favorite", false}, {"manualKeep", false}}},
                            {"gone", {{"id", "gone"}, {"signature", ""}, {"accessible", false}, {"favorite", false},
                                      {"manualKeep", false}}}}));
    EXPECT_NE(signature_of("a"), signature_of("b"));
    // No ids gives an empty object, not null and not an error.
    EXPECT_EQ(plugin->photoProofs({}).value(), json::object());
    // Without access the whole call fails. Entries marked inaccessible would be indistinguishable
    // from photos that are really gone.
    library->set_authorization_status(pp::kDenied);
    const auto revoked = plugin->photoProofs({"a"});
    ASSERT_FALSE(revoked);
    EXPECT_EQ(ov_apple::description(revoked.error()), "unavailable(\"photos_access_revoked\")");
}

TEST_F(PhotoLibrary, AReviewedDeletionGoesToRecentlyDeleted) {
    // Limited access is enough for a deletion; full authorization is not required.
    library->set_authorization_status(pp::kLimited);
    // Another native job is refused while the deletion holds the slot.
    std::optional<bool> second_refused;
    // The hook runs within the engine call, while the deletion is in progress, and tries to
    // reserve the slot for another job. The result is optional, so a hook that never ran shows up
    // as empty and not as a false.
    fake_engine::inside = [&](const std::string& name) {
        if (name == "validate") second_refused = !plugin->reserve("scan-2");
    };
    // The reviewed list repeats "b", and "b" is also listed as kept although it is to be deleted.
    // The checks below show how each reaches the engine.
    EXPECT_EQ(call("deletePhotos", deletion(texts({"b", "c"}), texts({"a", "b", "c", "b"}), texts({"a", "b"}))),
              success(2, true));
    EXPECT_EQ(second_refused, true);
    EXPECT_FALSE(slot_held_at_reply);
    const auto calls = fake_engine::take();
    // Approval has to come before the change to the library, and the status is reported after it.
    // These are the only two engine calls of a successful deletion.
    ASSERT_EQ(fake_engine::names(calls), (std::vector<std::string>{"validate", "delete_status"}));
    EXPECT_EQ(calls[0].texts[0], "scan-1");
    EXPECT_EQ(json::parse(calls[0].texts[1]), json({"b", "c"}));
    // Four reviewed ids with one repeated give three proofs.
    EXPECT_EQ(json::parse(calls[0].texts[2]).size(), 3u);
    // The proof says false even though "b" is among the manual keeps. The keeps travel separately,
    // as the fourth text, for the engine to weigh.
    EXPECT_EQ(json::parse(calls[0].texts[2])["b"]["manualKeep"], false);
    EXPECT_EQ(json::parse(calls[0].texts[3]), json({"a", "b"}));
    EXPECT_EQ(calls[1].texts, (std::vector<std::string>{"scan-1", "recently_deleted"}));
    // The number 1 reports success; the failed outcomes in the next test send 0 along with the
    // failure text.
    EXPECT_EQ(calls[1].numbers, (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(in_library("b"));
    EXPECT_FALSE(in_library("c"));
    EXPECT_TRUE(in_library("a"));
    EXPECT_TRUE(folder.exists("Recently Deleted/b-0-b.jpg"));
    EXPECT_FALSE(folder.exists("files/b.jpg"));
}

TEST_F(PhotoLibrary, EveryCompletionOutcome) {
    const std::string changed = OVAppleError::changedAsset().localized_description();
    const std::string refused = OrvaneEnginePlugin::refusal_sentence(1);
    struct Case {
        std::string name;
        pc::List assets;
        // Maps the name of an engine call to the statuses it is to return, where 1 stands for a
        // refusal. Calls that are not listed succeed.
        std::map<std::string, std::vector<int>> statuses;
        pp::ChangeOutcome outcome;
        pc::Reply reply;
        // The delete status the engine received, or none.
        std::optional<std::pair<std::uint64_t, std::string>> status;
        bool deleted;
    };
    // Order matters, because all rows share one library: the last one really removes "b", and the
    // earlier ones need it present. A duplicate or vanished id reports 0 with the same sentence as
    // the reply. When the library fails without an error of its own, the engine gets the short
    // code and the caller the localized sentence. A refused validation sends no delete status at
    // all.
    const std::vector<Case> cases = {
        {"an id listed twice", texts({"b", "b"}), {}, pp::ChangeOutcome::apply,
         pc::Reply::error("engine_adapter", changed), std::pair<std::uint64_t, std::string>{0, changed}, false},
        {"an asset gone after approval", texts({"b", "gone"}), {}, pp::ChangeOutcome::apply,
         pc::Reply::error("engine_adapter", changed), std::pair<std::uint64_t, std::string>{0, changed}, false},
        // An earlier pending receipt is not this call's to finish.
        {"the engine refuses", texts({"b"}), {{"validate", {1}}}, pp::ChangeOutcome::apply,
         pc::Reply::error("engine_adapter", refused), std::nullopt, false},
        {"the library fails without error", texts({"b"}), {}, pp::ChangeOutcome::fail_without_error,
         pc::Reply::error("engine_adapter", OVAppleError::unavailable("photos_deletion_failed").localized_description()),
         std::pair<std::uint64_t, std::string>{0, "photos_deletion_failed"}, false},
        {"the library reports an error", texts({"b"}), {}, pp::ChangeOutcome::fail_with_error,
         pc::Reply::error("engine_adapter", "The change failed"), std::pair<std::uint64_t, std::string>{0, "The change failed"},
         false},
        {"the engine refuses the status", texts({"b"}), {{"delete_status", {1}}}, pp::ChangeOutcome::apply,
         success(1, false), std::pair<std::uint64_t, std::string>{1, "recently_deleted"}, true},
    };
    for (const auto& c : cases) {
        // Both the engine statuses and the library faults are replaced for every row, so nothing
        // set for one outcome carries over to the next.
        fake_engine::statuses = c.statuses;
        pp::Faults faults;
        faults.change_outcome = c.outcome;
        library->set_faults(faults);
        EXPECT_EQ(call("deletePhotos", deletion(c.assets)), c.reply) << c.name;
        EXPECT_FALSE(slot_held_at_reply) << c.name;
        // Stays empty when no delete status was sent, which is how the row with the refused
        // validation is told apart from those that reported a failure.
        std::optional<std::pair<std::uint64_t, std::string>> status;
        for (const auto& call : fake_engine::take()) {
            if (call.name == "delete_status") status = std::pair(call.numbers[0], call.texts[1]);
        }
        EXPECT_EQ(status, c.status) << c.name;
        // Each row names "b", so its absence from the library tells whether the change was carried
        // out.
        EXPECT_EQ(!in_library("b"), c.deleted) << c.name;
    }
}

TEST_F(PhotoLibrary, TextsArePassedWithinTheEngineLimitAtACharacterBoundary) {
    using Calls = orvane_engine::OrvaneEngineCalls;
    const std::string ascii(5000, 'x');
    // Plain ASCII is cut at exactly 4096 bytes, the limit that the two cases below approach with
    // longer characters.
    EXPECT_EQ(Calls::bounded(ascii), std::string(4096, 'x'));
    const std::string wide = std::string(4094, 'x') + "\xC3\xA9\xC3\xA9";  // two-byte characters across the limit
    // The first two-byte character fills bytes 4095 and 4096 and stays. The second would end at
    // byte 4098 and is dropped whole.
    EXPECT_EQ(Calls::bounded(wide), std::string(4094, 'x') + "\xC3\xA9");
    // 4093 bytes and one three-byte character make exactly 4096, so nothing may be cut. A limit
    // that excluded its own value would lose the last character.
    const std::string at_limit = std::string(4093, 'x') + "\xE2\x82\xAC";
    EXPECT_EQ(Calls::bounded(at_limit), at_limit);

    // 512 user-perceived characters, a combining accent staying with its letter.
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "e\xCC\x81";
    // Each letter with its accent takes three bytes, so 512 characters are 1536 of the 1800 bytes.
    // Counting bytes or code points instead would stop far earlier, after 170 or 256 letters.
    EXPECT_EQ(OrvaneEnginePlugin::firstCharacters(accented, 512), accented.substr(0, 512 * 3));
    EXPECT_EQ(OrvaneEnginePlugin::firstCharacters("short", 512), "short");
}

TEST_F(PhotoLibrary, ALibraryScanPushesEveryAssetWithPreviewsAndCompletes) {
    EXPECT_EQ(call("scanPhotos", pc::Map{{"jobId", "p1"}, {"hashOriginals", false}}),
              pc::Reply::success(pc::Map{{"completed", true}}));
    EXPECT_FALSE(slot_held_at_reply);
    const auto calls = fake_engine::take();
    const auto names = fake_engine::names(calls);
    EXPECT_EQ(names.front(), "begin");
    // The scan is framed by begin and finish_observations, with one observation for each of the
    // three assets in between.
    EXPECT_EQ(names.back(), "finish_observations");
    EXPECT_EQ(std::count(names.begin(), names.end(), "observation"), 3);
    for (const auto& c : calls) {
        if (c.name != "metadata") continue;
        // The third text of a metadata call is the JSON record of the asset. Its preview path has
        // to lie below the temporary home, which shows that the home given at registration is the
        // one used.
        const json record = json::parse(c.texts[2]);
        EXPECT_EQ(record["analysisProvider"], "apple_vision");
        EXPECT_TRUE(record["thumbnailPath"].get<std::string>().starts_with(
            home + "/Library/Application Support/Orvane/Engine/Thumbnails/"));
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(home + "/Library/Application Support/Orvane/Engine/Thumbnails"),
                            stdfs::directory_iterator()),
              3);

    // A second scan while a job holds the slot is refused and leaves the holder alone.
    ASSERT_TRUE(plugin->reserve("other"));
    EXPECT_EQ(call("scanPhotos", pc::Map{{"jobId", "p2"}}),
              pc::Reply::error("engine_adapter",
                               OVAppleError::unavailable("another_native_scan_is_running").localized_description()));
    // The refused scan must not release a slot it never held. The test gives the slot back itself
    // on the next line.
    EXPECT_EQ(plugin->active_job(), "other");
    plugin->release("other");
    // The refusal comes before any engine call, so not even a begin for p2 was recorded.
    EXPECT_TRUE(fake_engine::take().empty());
}

TEST_F(PhotoLibrary, AFailedLibraryScanPausesWithItsDescription) {
    // The engine accepts the start of the job and then refuses the first metadata, so the failure
    // falls in the middle of a running scan.
    fake_engine::statuses["metadata"] = {1};
    EXPECT_EQ(call("scanPhotos", pc::Map{{"jobId", "p1"}, {"assetIds", texts({"a"})}}),
              pc::Reply::error("engine_adapter", OrvaneEnginePlugin::refusal_sentence(1)));
    EXPECT_FALSE(slot_held_at_reply);
    const auto calls = fake_engine::take();
    // A job that has begun is paused, not left open, and this is the last thing the engine hears.
    // The pause carries the error's description behind a fixed prefix, while the caller gets the
    // refusal sentence.
    ASSERT_EQ(calls.back().name, "pause");
    EXPECT_EQ(calls.back().texts[1],
              "photos_analysis_failed: " + ov_apple::description(OrvaneEnginePlugin::status(1).error()));

    // Replacing the whole map also removes the metadata refusal from above. Now the job never
    // starts, so there is nothing to pause: begin is the one call recorded, and the slot must be
    // free again afterwards.
    fake_engine::statuses = {{"begin", {1}}};
    EXPECT_EQ(call("scanPhotos", pc::Map{{"jobId", "p2"}}),
              pc::Reply::error("engine_adapter", OrvaneEnginePlugin::refusal_sentence(1)));
    EXPECT_EQ(fake_engine::names(fake_engine::take()), (std::vector<std::string>{"begin"}));
    EXPECT_FALSE(plugin->active_job());
}

TEST_F(PhotoLibrary, PermissionRequestAnswersTheStatusAfterwards) {
    library->set_authorization_status(pp::kLimited);
    // The request does not change the fake library's status, so the answer is whatever the library
    // reports, here "limited". The plain query below reads the new status after it changes to
    // denied.
    EXPECT_EQ(call("requestPhotosPermission", {}), pc::Reply::success(pc::Map{{"permission", "limited"}}));
    library->set_authorization_status(pp::kDenied);
    EXPECT_EQ(call("photosPermission", {}), pc::Reply::success(pc::Map{{"permission", "denied"}}));
}
