/*
 * Exercises the checks around one native move: the comparison of a handed-back plan with the
 * stored entry, and the phases reported before and after a rename or a restore. The tests plan
 * real files through the fixture, change the disk, the store or the plan, and compare the answer
 * with an exact sentence or error constant. A willMove sent through status uses up an observation
 * given by observe, while will_move needs no such call before it. A refused move leaves the entry
 * in pending_trash, so state and note are often read back. Entries that planning would not produce
 * are made by copying a stored one under a new id and handing it to prepare_cleanup.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ov_ffi/move_fixture.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/revalidation_testing.hpp"
#include "ov_ffi/swap_support.hpp"
#include "ov_json/value.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_ffi::testing::drive;
using ov_ffi::testing::DriveResult;
using ov_store::CleanupState;
using ov_store::JobStatus;

constexpr std::string_view kSourceChanged = "Cleanup source changed since intent preparation";
constexpr std::string_view kInactive = "Cleanup was cancelled or already performed";
constexpr std::string_view kDestinationExists =
    "The exact Trash destination already exists. Start a new cleanup review; nothing will be overwritten.";

class MoveBoundary : public ov_ffi::testing::MoveFixture {
protected:
    // A planned file, a.txt in its own folder, beside a second entry that
    // keeps the cleanup job running.
    json single() {
        // The plan is searched by original path, so no order of its entries is assumed; null comes
        // back if a.txt was not planned. A test that needs the job to complete with its move plans
        // one file alone instead.
        const std::string a = file("docs/a.txt", "alpha");
        for (json& e : plan({a, file("keep/z.txt", "zulu")}))
            if (e["original"] == a) return e;
        return json();
    }
};

TEST_F(MoveBoundary, ThePlanValidatesOnlyAsStoredFieldForField) {
    const json entry = single();
    EXPECT_TRUE(validate_cleanup_plan(entry).has_value());  // with the plan's extra keys
    // The entry as read back from the store, without the plan's extra keys. The cases below change
    // copies of it, so each one tests a single difference.
    json bare = current(entry);
    EXPECT_TRUE(validate_cleanup_plan(bare).has_value());

    // the same keys in reverse order, as text, and as the 13 values in field order
    std::string reversed = "{";
    // A json object keeps its keys sorted, so another order can exist only as text, which is why
    // this string is put together by hand. The size check leaves out the comma while the string is
    // still just the opening brace.
    std::vector<std::string> keys;
    for (const auto& [k, v] : bare.items()) keys.push_back(k);
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        reversed += (reversed.size() > 1 ? "," : "") + json(*k).dump() + ":" + bare[*k].dump();
    reversed += "}";
    EXPECT_TRUE(validate_cleanup_plan_json(reversed).has_value()) << reversed;
    // In the array form the position names the field, so the order of this list matters. A field
    // the entry does not carry is filled with null to hold its place.
    json values = json::array();
    for (const char* k : {"id", "job_id", "original", "trash", "expected", "trash_snapshot", "state", "note", "parents",
                          "source_finding_id", "duplicate_proof", "trash_parent", "terminal_error"})
        values.push_back(bare.value(k, json()));
    EXPECT_TRUE(validate_cleanup_plan(values).has_value());
    // Without the last value 12 remain, and the array is refused: a short one is not filled up
    // with null.
    values.erase(values.size() - 1);
    EXPECT_FALSE(validate_cleanup_plan(values).has_value());

    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    // These copies can still be read as a record but no longer equal the stored one, so they get
    // kPlanDiffers. Swapping two parents is enough, as their order is part of the plan.
    const std::vector<Case> differing{
        {"note", [](json& e) { e["note"] = "moved"; }},
        {"terminal error", [](json& e) { e["terminal_error"] = "Native move could not be confirmed"; }},
        {"parent order", [](json& e) { std::swap(e["parents"][0], e["parents"][1]); }},
        {"state", [](json& e) { e["state"] = "trashed"; }},
    };
    for (const Case& c : differing) {
        json changed = bare;
        c.change(changed);
        EXPECT_EQ(validate_cleanup_plan(changed).error(), kPlanDiffers) << c.name;
    }
    // what a comparison of JSON values alone would take: refused as the reader and the record refuse it
    const std::vector<Case> unreadable{
        {"an integer as a floating number", [](json& e) { e["expected"]["allocated_bytes"] = 4096.0; }},
        {"a time as a number", [](json& e) { e["expected"]["identity"]["modified_ns"] = 1; }},
        {"a record field as null", [](json& e) { e["expected"] = nullptr; }},
    };
    // Both ways in are tried, the value and its text. nlohmann treats 4096.0 and 4096 as equal and
    // writes the former with its fraction, so the wrong kind of number survives the trip through
    // text and has to be refused there too.
    for (const Case& c : unreadable) {
        json changed = bare;
        c.change(changed);
        EXPECT_FALSE(validate_cleanup_plan(changed).has_value()) << c.name;
        EXPECT_FALSE(validate_cleanup_plan_json(changed.dump()).has_value()) << c.name;
    }
    // members the record does not know are passed over, at the top and inside
    json extra = bare;
    extra["parents"][0]["identity"]["flags_seen"] = true;
    extra["seenBy"] = "native";
    const auto answer = validate_cleanup_plan(extra);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    // a repeated key is refused by the reader, whatever its value
    std::string repeated = bare.dump();
    // Position 1 is just behind the opening brace, so this note comes before the real one. It has
    // to be added to the text, because a json object cannot hold the same key twice.
    repeated.insert(1, R"("note":null,)");
    EXPECT_THAT(validate_cleanup_plan_json(repeated).error(), ::testing::HasSubstr("duplicate"));
    json missing = bare;
    missing.erase("expected");
    EXPECT_THAT(validate_cleanup_plan(missing).error(), ::testing::HasSubstr("expected"));
}

// A value only a caller in the process can hand: a member of another name
// with no text form gets the full reading's answer on the quick road too,
// where every field is as stored, and on the full road, where one is not.
TEST_F(MoveBoundary, AMemberWithoutATextFormIsRefusedAsTheFullReadingRefusesIt) {
    const json entry = single();
    // Builds arrays nested to the given depth. The entry object around them adds one level, so
    // nested(126) reaches exactly the 127 allowed and nested(127) goes one past it.
    const auto nested = [](int levels) {
        json v = json::array();
        for (int i = 1; i < levels; ++i) v = json::array({std::move(v)});
        return v;
    };
    struct Case {
        const char* name;
        std::function<void(json&)> add;
        std::string text;  // empty: approved
    };
    // The byte c3 opens a two-byte UTF-8 character and needs a continuation byte, which neither
    // "v" nor the end of the text is; e2 82 is a three-byte character cut short. Where the
    // expected text is empty, the added member is harmless and the entry is approved.
    const std::vector<Case> cases{
        {"a string not UTF-8", [](json& e) { e["seenBy"] = "nat\xc3ve"; }, "string is not valid UTF-8"},
        {"a key not UTF-8", [](json& e) { e["seen\xc3"] = true; }, "string is not valid UTF-8"},
        {"a key not UTF-8 inside", [](json& e) { e["seenBy"] = json{{"by\xe2\x82", 1}}; }, "string is not valid UTF-8"},
        {"nesting past 127 levels", [&](json& e) { e["seenBy"] = nested(127); },
         "value nests deeper than 127 levels"},
        {"nesting of 127 levels", [&](json& e) { e["seenBy"] = nested(126); }, ""},
        {"a binary value", [](json& e) { e["seenBy"] = json::binary({1, 2, 3}); }, "binary values have no JSON form"},
        {"a binary value inside", [](json& e) { e["duplicateProof"] = json{{"b", json::binary({1})}}; },
         "binary values have no JSON form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json quick = entry;
        c.add(quick);
        json full = quick;
        // A changed note forces the full comparison. A member without a text form must still be
        // named as the reason there, ahead of kPlanDiffers; with the harmless member the same copy
        // does answer kPlanDiffers.
        full["note"] = "another";
        const auto answer = [](const json& e) {
            const auto r = validate_cleanup_plan(e);
            return r ? std::string("approved") : r.error();
        };
        EXPECT_EQ(answer(quick), c.text.empty() ? "approved" : c.text);
        EXPECT_EQ(answer(full), c.text.empty() ? std::string(kPlanDiffers) : c.text);
    }
}

TEST_F(MoveBoundary, AnUnknownEntryAnswersTheStoreInEveryPhaseAndKeepsTheObservation) {
    json unknown = current(single());
    unknown["id"] = "cleanup-none:x";
    // The expected sentence is taken from the store itself, so this test follows the store if its
    // wording changes.
    const std::string store_text = store().cleanup_entry("cleanup-none:x").error().display();
    EXPECT_EQ(validate_cleanup_plan(unknown).error(), store_text);
    observe();
    // "WillMove" and "other" are not valid phases, yet they get the store's answer as well: the
    // entry is looked up before the phase name is judged. The observation also survives, so a
    // wrong id does not cost the caller its approval for the right one.
    for (const char* phase : {"willMove", "didMove", "willRestore", "didRestore", "failed", "WillMove", "other"}) {
        EXPECT_EQ(submit_cleanup_status("cleanup-none:x", phase).error(), store_text) << phase;
        EXPECT_TRUE(observation_held()) << phase;
    }
}

TEST_F(MoveBoundary, OneObservationApprovesOneMove) {
    const json entry = single();
    EXPECT_EQ(status(entry, "willMove").error(), kMutationObservationRequired);
    observe();
    EXPECT_TRUE(status(entry, "willMove").has_value());
    // The first approval used up the observation although nothing has moved yet, so asking again
    // needs a new one. The entry is still pending, which is why a later willMove can be approved.
    EXPECT_EQ(status(entry, "willMove").error(), kMutationObservationRequired);
    // an observation that names no owner of the file lets it pass
    observe({"Mail", "Safari"});
    EXPECT_TRUE(status(entry, "willMove").has_value());
}

// Each case changes the disk or the store after planning; the move is
// refused with its sentence and the entry is left as it was.
TEST_F(MoveBoundary, WillMoveRefusesWhatChangedSincePlanning) {
    struct Case {
        const char* name;
        std::function<void(MoveBoundary&, const json&)> change;
        std::string text;
    };
    const std::vector<Case> cases{
        {"permissions changed and back",
         [](MoveBoundary&, const json& e) {
             // A chmod leaves the content and size alone but sets the file's change time. The
             // pause lets the clock move on, so that the new time cannot equal the one recorded at
             // planning.
             const std::string p = e["original"];
             ::usleep(5'000);
             ::chmod(p.c_str(), 0600);
             ::chmod(p.c_str(), 0644);
         },
         std::string(kSourceChanged)},
        {"one byte more",
         [](MoveBoundary&, const json& e) { std::ofstream(e["original"].get<std::string>(), std::ios::app) << "!"; },
         std::string(kSourceChanged)},
        {"parent replaced by a folder of the same name",
         [](MoveBoundary& t, const json&) {
             // The same file ends up under the same path, so a check by path would notice nothing;
             // the folder around it is a new one, which is what the recorded parent identity
             // reveals.
             stdfs::rename(t.root_ + "/docs", t.root_ + "/docs.old");
             stdfs::create_directory(t.root_ + "/docs");
             stdfs::rename(t.root_ + "/docs.old/a.txt", t.root_ + "/docs/a.txt");
         },
         "Cleanup ancestor was replaced or became unsafe"},
        {"Trash folder replaced",
         [](MoveBoundary& t, const json&) {
             // The first Trash folder is kept as .Trash.old, and the loop below puts it back
             // before the next case is planned.
             stdfs::rename(t.home_ + "/.Trash", t.home_ + "/.Trash.old");
             stdfs::create_directory(t.home_ + "/.Trash");
         },
         "Cleanup ancestor was replaced or became unsafe"},
        {"a file created at the destination",
         [](MoveBoundary&, const json& e) { std::ofstream(e["trash"].get<std::string>()) << ""; },
         std::string(kDestinationExists)},
        {"a terminal error in the store",
         [](MoveBoundary& t, const json& e) {
             // An ASSERT inside these lambdas leaves just the lambda, so will_move still runs
             // after a failed change and its answer may then fail as well.
             ASSERT_TRUE(t.store().mark_cleanup_failed(e["id"].get<std::string>(), "gave up").has_value());
         },
         "Cleanup authority invalidated"},
        {"paused cleanup job",
         [](MoveBoundary& t, const json& e) {
             // Pausing and cancelling the job touch nothing on disk and end in the same sentence.
             ASSERT_TRUE(t.store().transition_job(e["job_id"].get<std::string>(), JobStatus::Paused, false));
         },
         std::string(kInactive)},
        {"cancelled cleanup job",
         [](MoveBoundary& t, const json& e) {
             ASSERT_TRUE(t.store().transition_job(e["job_id"].get<std::string>(), JobStatus::Cancelled, false));
         },
         std::string(kInactive)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case may have replaced or edited these folders, so they are removed and
        // single() plans fresh files.
        stdfs::remove_all(root_ + "/docs");
        stdfs::remove_all(root_ + "/keep");
        if (stdfs::exists(home_ + "/.Trash.old")) {
            stdfs::remove_all(home_ + "/.Trash");
            stdfs::rename(home_ + "/.Trash.old", home_ + "/.Trash");
        }
        const json entry = single();
        // Read before the change, so that the comparison of notes below would show a refusal that
        // wrote to the entry.
        const json before = current(entry);
        c.change(*this, entry);
        EXPECT_EQ(will_move(entry), c.text);
        // A refused willMove uses up the observation too, so another try needs a new one.
        EXPECT_FALSE(observation_held());
        json after = current(entry);
        EXPECT_EQ(after["state"], "pending_trash");
        EXPECT_EQ(after["note"], before["note"]);
    }
}

// What a case does to the disk while the source is being proven.
std::function<void()> trash_change_meanwhile;
// Passes the hook's call on to the lambda of the current case. That lambda refers to locals of the
// loop, so it must not be called once its round is over.
void change_trash_meanwhile() { trash_change_meanwhile(); }

// The Trash folder, or the folder that holds it, changes after the Trash
// folder's identity was checked and while the source is snapshot and
// rehashed: the destination is read from "/" as the disk is then.
TEST_F(MoveBoundary, TheDestinationIsReadAsItIsAfterTheSourceIsProven) {
    struct Case {
        const char* name;
        std::string folder;
        bool link;  // swapped for a link to itself moved aside, or for a new folder holding the destination
        std::string_view text;
    };
    const std::string trash = home_ + "/.Trash";
    // Through the link the old folder can still be reached, yet the move is refused, which shows
    // that a link is not followed, whether it takes the place of the Trash folder or of the home
    // above it. A new real folder is read as it is, and the file put there counts as an existing
    // destination.
    const std::vector<Case> cases{
        {"Trash folder renamed away, a new one in its place", trash, false, kDestinationExists},
        {"Trash folder swapped for a link", trash, true, ov_ffi::cleanup::kTrashAccessDenied},
        {"home renamed away, a new one in its place", home_, false, kDestinationExists},
        {"home swapped for a link", home_, true, ov_ffi::cleanup::kTrashAccessDenied},
    };
    ov_ffi::cleanup::testing::set_before_destination_read(change_trash_meanwhile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(root_ + "/docs");
        stdfs::remove_all(root_ + "/keep");
        const json entry = single();
        const std::string destination = entry["trash"];
        trash_change_meanwhile = [&] {
            if (c.link) {
                ov_ffi::testing::swap_for_link(c.folder, c.folder + ".saved");
                return;
            }
            stdfs::rename(c.folder, c.folder + ".saved");
            // When home itself was renamed away, both home and its .Trash have to be made again
            // before the destination file can be written.
            stdfs::create_directories(stdfs::path(destination).parent_path());
            std::ofstream(destination) << "";
        };
        EXPECT_EQ(will_move(entry), c.text);
        EXPECT_EQ(current(entry)["state"], "pending_trash");
        // remove_all does not follow a link, so in the link cases it takes away the link and
        // leaves the saved folder whole for the rename back.
        stdfs::remove_all(c.folder);
        stdfs::rename(c.folder + ".saved", c.folder);
    }
    // The hook outlives this test unless it is cleared, and would then call a lambda whose locals
    // are gone.
    ov_ffi::cleanup::testing::set_before_destination_read(nullptr);
}

TEST_F(MoveBoundary, WillMoveRefusesAMovedEntryAndARunningOwner) {
    const json entry = single();
    EXPECT_EQ(drive(entry, false).step, DriveResult::Renamed);
    // The second entry from single() is still pending and keeps the job running, so the refusal
    // that follows comes from this entry's own state and not from a finished job.
    EXPECT_EQ(stored(entry).state, CleanupState::Trashed);
    EXPECT_EQ(will_move(entry), kInactive);

    const json other = plan({file("docs/b.txt", "beta")})[0];
    // The observation names the file itself as what is running, which makes it count as owned;
    // Mail and Safari, observed in an earlier test, did not match a.txt.
    observe({"b.txt"});
    EXPECT_EQ(status(other, "willMove").error(), "Owning application is running");
}

TEST_F(MoveBoundary, AnEntryWithoutATrashParentIsRefused) {
    const json entry = single();
    ov_store::CleanupEntry copy = stored(entry);
    copy.id = "cleanup-crafted:1";
    copy.job_id = "cleanup-crafted";
    copy.trash = home_ + "/.Trash/orvane-crafted-a.txt";
    // The copy has its own job, id and Trash name and differs otherwise only in this missing
    // field, so the refusal can be traced to it.
    copy.trash_parent.reset();
    start_job(copy.job_id, "cleanup");
    ASSERT_TRUE(store().prepare_cleanup(copy.job_id, {copy}, true).has_value());
    EXPECT_EQ(will_move(json{{"id", copy.id}}), "Missing recorded Trash parent");
}

TEST_F(MoveBoundary, DuplicatesKeepingEachOtherInOneJobAreBothRefused) {
    const std::string a = file("dups/a.bin", "same bytes"), b = file("dups/b.bin", "same bytes");
    save({finding(a), finding(b)});
    group({a, b});
    // The two plan_ids calls make separate jobs, and in each one the file left out is the keeper.
    const json first = plan_ids({worker_events::path_id(a)})[0];  // keeps b
    EXPECT_EQ(first["duplicateProof"]["keeperPath"], b);
    const json second = plan_ids({worker_events::path_id(b)})[0];  // keeps a
    // both in the first job
    ov_store::CleanupEntry moved = stored(second);
    moved.id = first["job_id"].get<std::string>() + ":b";
    moved.job_id = first["job_id"];
    moved.trash = home_ + "/.Trash/orvane-other-b.bin";
    // Now one job would move a because b stays, and b because a stays. Approving both would leave
    // no copy in place, so both are refused.
    ASSERT_TRUE(store().prepare_cleanup(moved.job_id, {moved}, true).has_value());
    EXPECT_EQ(will_move(first), "Duplicate keeper is selected for cleanup");
    EXPECT_EQ(will_move(json{{"id", moved.id}}), "Duplicate keeper is selected for cleanup");
    // in its own job the second one is fine until its keeper is edited
    EXPECT_EQ(will_move(second), "approved");
    std::ofstream(a, std::ios::app) << "!";
    EXPECT_EQ(will_move(second), "File identity changed or is dataless");  // the scanner's sentence
}

// The keeper checks ask the whole job, whatever joined it and when; a folder
// counts by whole components, never by a shared beginning of a name.
TEST_F(MoveBoundary, TheDuplicateKeeperMustStayOutOfEveryEntryOfTheJob) {
    constexpr std::string_view kKeeperSelected = "Duplicate keeper is selected for cleanup";
    // dir/a.bin planned, keeping dir/keep/b.bin
    const auto duplicate = [this](const std::string& dir) {
        // Both files get the folder's name as content, which makes them duplicates of each other
        // but not of the files of another case.
        const std::string a = file(dir + "/a.bin", dir), b = file(dir + "/keep/b.bin", dir);
        save({finding(a), finding(b)});
        group({a, b});
        const json e = plan_ids({worker_events::path_id(a)})[0];
        EXPECT_EQ(e["duplicateProof"]["keeperPath"], b);
        return e;
    };
    // `planned` copied into the job of `into` under another id and Trash name
    const auto join = [this](const json& planned, const json& into, const std::string& tag) {
        // The copy keeps its original path and its proof but needs an id and a Trash name of its
        // own beside the entry already in the job.
        ov_store::CleanupEntry copy = stored(planned);
        copy.job_id = into["job_id"];
        copy.id = copy.job_id + ":" + tag;
        copy.trash = home_ + "/.Trash/orvane-joined-" + tag;
        ASSERT_TRUE(store().prepare_cleanup(copy.job_id, {copy}, true).has_value());
    };
    // a proof naming the entry as its own keeper, in a job of its own
    const auto own_keeper = [this](const json& planned, const std::string& tag) {
        // Planning picks another file as keeper, so this proof is edited by hand. Only the id is
        // returned, which is all that will_move needs to find the entry.
        ov_store::CleanupEntry self = stored(planned);
        self.job_id = "cleanup-self-" + tag;
        self.id = self.job_id + ":1";
        self.trash = home_ + "/.Trash/orvane-self-" + tag;
        (*self.duplicate_proof)["keeperPath"] = self.original;
        start_job(self.job_id, "cleanup");
        EXPECT_TRUE(store().prepare_cleanup(self.job_id, {self}, true).has_value());
        return json{{"id", self.id}};
    };
    const struct {
        const char* name;
        const char* joined;   // planned and copied into the job, below the case's folder
        bool approved_first;  // one move approved before it joins
        bool self_keeper;
        std::string text;
    } cases[] = {
        {"the keeper inside another entry's folder", "keep", false, false, std::string(kKeeperSelected)},
        {"the keeper itself in the job", "keep/b.bin", false, false, std::string(kKeeperSelected)},
        {"a folder whose name only begins the keeper's folder's", "kee", false, false, "approved"},
        {"the folder holding the keeper joins after an approved move", "keep", true, false,
         std::string(kKeeperSelected)},
        {"the entry as its own keeper", "", false, true, std::string(kKeeperSelected)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "case" + std::to_string(n++);
        // The folder "kee" is the start of the name "keep": compared as plain text, case2/kee
        // would seem to hold case2/keep/b.bin. Compared by components it does not, and that case
        // must be approved.
        file(dir + "/kee/c.txt", "c");
        json entry = duplicate(dir);
        // An approval is not remembered. When the keeper's folder joins the job afterwards, the
        // next willMove looks at the job again and refuses.
        if (c.approved_first) EXPECT_EQ(will_move(entry), "approved");
        if (*c.joined) join(plan({root_ + "/" + dir + "/" + c.joined})[0], entry, dir);
        if (c.self_keeper) entry = own_keeper(entry, dir);
        EXPECT_EQ(will_move(entry), c.text);
        EXPECT_EQ(stored(entry).state, CleanupState::PendingTrash);
    }
}

// A reviewed folder photo of a completed photo job, with its group keeping p1.
class FolderPhotoMove : public MoveBoundary {
protected:
    static constexpr const char* kPhotos = "photos";
    // Builds a scan of two photos and a photo review that groups them, then plans p0 for cleanup
    // with p1 as the retained photo. An ASSERT that fails in here ends the setup before entry_ is
    // filled.
    void SetUp() override {
        MoveBoundary::SetUp();
        start_job(kPhotos, "photos");
        for (int i = 0; i < 2; ++i) {
            json f = finding(file("album/p" + std::to_string(i) + ".jpg", "pixels " + std::to_string(i)));
            f["action"] = "guide";
            files_.push_back(f);
        }
        save(files_);
        group_ = json{{"id", "similar-1"}, {"category", "similar"}, {"members", json::array()}};
        for (const json& f : files_)
            group_["members"].push_back(json{{"assetId", f["id"]},
                                             {"identity", f["identity"]},
                                             {"path", f["path"]},
                                             {"favorite", false},
                                             {"manualKeep", false}});
        save({group_}, kPhotos);
        end_job(kScan);
        // Both jobs are ended before planning. A move whose proof names a review still running is
        // refused, as a later test shows.
        end_job(kPhotos);
        // Gives the planner its reviewed group directly: the selection is recorded as passed in,
        // and member 1 of the group, p1, is the keeper.
        const auto groups = [this](
                                std::string_view job, const std::vector<json>&, const std::set<std::string>& sel,
                                const std::set<std::string>&) -> ov_ffi::Outcome<std::vector<cleanup::ReviewedGroup>> {
            cleanup::ReviewedGroup g{json{{"photoJobId", job},
                                          {"groupId", "similar-1"},
                                          {"category", "similar"},
                                          {"selectedAssetIds", json(sel)},
                                          {"keepers", json::array()}},
                                     {group_["members"][1]}};
            return std::vector<cleanup::ReviewedGroup>{g};
        };
        auto planned = cleanup::prepare_folder_photo_cleanup(store(), kScan, kPhotos, {files_[0]["id"]}, {}, true,
                                                             scope(), groups);
        ASSERT_TRUE(planned.has_value()) << planned.error();
        entry_ = (*planned)["entries"][0];
    }
    // Changes add up, since each call edits the same group_ and saves it whole. A test has to undo
    // an earlier change itself if the next answer should not depend on it.
    void regroup(const std::function<void(json&)>& change) {
        change(group_);
        ASSERT_TRUE(store().update_saved_finding(kPhotos, "similar-1", group_).has_value());
    }

    std::vector<json> files_;
    json group_;
    json entry_;
};

TEST_F(FolderPhotoMove, TheReviewedGroupMustStillHold) {
    // Approved once first, so that the refusals below come from the changes to the group and not
    // from the setup.
    EXPECT_EQ(will_move(entry_), "approved");
    regroup([](json& g) { g["members"][0]["isFavorite"] = true; });
    EXPECT_EQ(will_move(entry_), "Selected photo became protected or changed group membership");
    // The favorite mark is taken back first; otherwise the selected photo would still be refused
    // as protected and the keeper's new path would not be reached.
    regroup([](json& g) { g["members"][0]["isFavorite"] = false, g["members"][1]["path"] = "/elsewhere.jpg"; });
    EXPECT_EQ(will_move(entry_), "Retained photo group membership changed");
    // The keeper's path is still the changed one, yet the answer is about the selected photo: its
    // membership is checked before the keeper's.
    regroup([](json& g) { g["members"].erase(0); });
    EXPECT_EQ(will_move(entry_), "Selected photo group membership changed");
    regroup([](json& g) { g["members"] = "none"; });
    EXPECT_EQ(will_move(entry_), "Reviewed group changed");
}

TEST_F(FolderPhotoMove, TheReviewMustStillBeCompletedAndItsKeeperUnchanged) {
    std::ofstream(files_[1]["path"].get<std::string>(), std::ios::app) << "edit";
    EXPECT_EQ(will_move(entry_), "Photo or retained keeper changed or became unsafe");
    // the same proof naming a review that has not completed
    start_job("photos-running", "photos");
    // The group is saved under the running job too, so the status of that job is what differs. The
    // keeper edited above is still edited, so this answer also shows that the review's status is
    // checked before the keeper's file.
    save({group_}, "photos-running");
    ov_store::CleanupEntry copy = stored(entry_);
    copy.job_id = "cleanup-other";
    copy.id = "cleanup-other:1";
    start_job(copy.job_id, "cleanup");
    (*copy.duplicate_proof)["photoGroups"][0]["photoJobId"] = "photos-running";
    ASSERT_TRUE(store().prepare_cleanup(copy.job_id, {copy}, true).has_value());
    EXPECT_EQ(will_move(json{{"id", copy.id}}), "Photo review authority is inactive");
}

TEST_F(FolderPhotoMove, TheRetainedPhotoMustStayOutOfTheJob) {
    EXPECT_EQ(will_move(entry_), "approved");
    // an entry of the same job that moves the keeper
    ov_store::CleanupEntry keeper = stored(entry_);
    // The copy now moves p1, the very file that the first entry's proof relies on. Nothing on disk
    // has changed, so the refusal comes from the job's entries alone.
    keeper.original = files_[1]["path"];
    keeper.id = keeper.job_id + ":keeper";
    keeper.trash = home_ + "/.Trash/orvane-joined-p1.jpg";
    ASSERT_TRUE(store().prepare_cleanup(keeper.job_id, {keeper}, true).has_value());
    EXPECT_EQ(will_move(entry_), "Retained photo is selected for cleanup");
}

TEST_F(MoveBoundary, OtherPhasesCheckAncestorsAndObserveFirst) {
    const json entry = single();
    // Phase names are matched by case: "WillMove" and "didmove" are unknown. The ancestors are
    // still in place here, so the name is what gets refused.
    for (const char* phase : {"WillMove", "didmove", "rename"}) EXPECT_EQ(status(entry, phase).error(), kUnknownPhase);
    stdfs::rename(root_ + "/docs", root_ + "/docs.old");
    stdfs::create_directory(root_ + "/docs");
    // The same unknown name now answers with the ancestor's error, so the folders are checked
    // before the phase is. For didMove this means that a replaced parent keeps the move from being
    // recorded.
    EXPECT_EQ(status(entry, "WillMove").error(), kAncestorChanged);
    EXPECT_EQ(status(entry, "didMove").error(), kAncestorChanged);
    EXPECT_EQ(stored(entry).state, CleanupState::PendingTrash);
}

TEST_F(MoveBoundary, DidMoveRecordsTheTrashedItemOnceTheDiskShowsIt) {
    // One file alone is planned, so that recording its move completes the whole job, as the last
    // line expects.
    const json entry = plan({file("docs/a.txt", "alpha")})[0];
    observe();
    ASSERT_TRUE(status(entry, "willMove").has_value());
    // The rename is made directly, without drive, so that the receipt can be sent and checked as a
    // separate step.
    ASSERT_TRUE(platform::trash::planned_rename(ov_ffi::testing::planned_move(stored(entry), false)).has_value());
    ASSERT_TRUE(status(entry, "didMove").has_value());
    const ov_store::CleanupEntry trashed = stored(entry);
    EXPECT_EQ(trashed.state, CleanupState::Trashed);
    ASSERT_TRUE(trashed.trash_snapshot.has_value());
    EXPECT_EQ(*trashed.trash_snapshot, presence(trashed.trash, trashed.expected.identity.device, true).snapshot);
    // A repeated receipt succeeds, so a caller unsure whether the first one arrived can send it
    // again.
    EXPECT_TRUE(status(entry, "didMove").has_value());  // again
    EXPECT_EQ(store().job(trashed.job_id)->status, JobStatus::Completed);
}

TEST_F(MoveBoundary, AnUnreadableTrashItemKeepsTheEntryPending) {
    const json entry = single();
    ASSERT_TRUE(platform::trash::planned_rename(ov_ffi::testing::planned_move(stored(entry), false)).has_value());
    // a second link makes the Trash item one that cannot be judged
    const std::string link = root_ + "/second-link";
    // The hard link raises the file's link count to 2 while its content and its place in the Trash
    // stay the same.
    ASSERT_EQ(::link(entry["trash"].get<std::string>().c_str(), link.c_str()), 0);
    EXPECT_EQ(status(entry, "didMove").error(), kMoveAttention);
    const ov_store::CleanupEntry held = stored(entry);
    EXPECT_EQ(held.state, CleanupState::PendingTrash);
    EXPECT_EQ(held.note, "source or destination unavailable; reconciliation pending");
    ::unlink(link.c_str());
    // The refusal was not final: the entry stayed pending without a terminal error, so once the
    // link is gone the same receipt is accepted.
    EXPECT_TRUE(status(entry, "didMove").has_value());
}

TEST_F(MoveBoundary, FailedWithoutARenameRecordsTheErrorAndSucceeds) {
    const json entry = single();
    // The call succeeds because the failure was recorded, not because a file moved. The entry
    // stays in pending_trash, and the terminal error is what closes it.
    EXPECT_TRUE(status(entry, "failed").has_value());
    const ov_store::CleanupEntry failed = stored(entry);
    EXPECT_EQ(failed.terminal_error, kNativeMoveUnconfirmed);
    EXPECT_EQ(failed.state, CleanupState::PendingTrash);
    EXPECT_EQ(failed.note, "move not performed; fresh authorization required");
    EXPECT_EQ(will_move(entry), "Cleanup authority invalidated");
    // The plan handed back still has no terminal error while the stored entry now does, so the
    // comparison field by field refuses it as well.
    EXPECT_EQ(validate_cleanup_plan(entry).error(), kPlanDiffers);
}

TEST_F(MoveBoundary, ARestoreNeedsAFreeOriginalAndTheUnchangedTrashItem) {
    const json entry = single();
    ASSERT_EQ(drive(entry, false).step, DriveResult::Renamed);
    const std::string id = entry["id"];
    EXPECT_EQ(status(entry, "willRestore").error(), kRestoreCollision);  // not pending_restore
    const ov_store::CleanupEntry trashed = stored(entry);
    const std::uint64_t d = trashed.expected.identity.device;
    // Records the restore from a fresh look at both places, the free original and the item in the
    // Trash. After this the entry is ready for willRestore, which was refused above although the
    // original was free.
    ASSERT_TRUE(store()
                    .prepare_restore(id, presence(trashed.original, d, false), presence(trashed.trash, d, true))
                    .has_value());
    std::ofstream(trashed.original) << "";  // even an empty file collides
    EXPECT_EQ(status(entry, "willRestore").error(), kRestoreCollision);
    stdfs::remove(trashed.original);
    EXPECT_TRUE(status(entry, "willRestore").has_value());
    // The entry is read again because the planned copy still says pending_trash and knows nothing
    // of the restore.
    const DriveResult restored = drive(current(entry), true);
    EXPECT_EQ(restored.step, DriveResult::Renamed);
    EXPECT_TRUE(restored.answer.has_value()) << restored.answer.error();
    EXPECT_EQ(stored(entry).state, CleanupState::Restored);
    // Reading the text back shows that the file itself returned, and not the empty one that caused
    // the collision.
    std::ifstream in(trashed.original);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
}

}  // namespace
}  // namespace ov_ffi::runtime
