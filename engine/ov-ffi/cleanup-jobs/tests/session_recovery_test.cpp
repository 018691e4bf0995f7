/*
 * Checks how a cleanup session is reported after the fact and how its items are offered for
 * restore, using real files and a real store. Most tests plan files, move them with drive, then
 * alter the disk or the stored rows and ask recovery_json or prepare_restore_json for an answer.
 * That answer is compared with the entries in the store, because both calls can also change stored
 * states. Entries read before such a call therefore serve as the earlier state and must be read
 * again to see its effect.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ov_ffi/move_fixture.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_json/value.hpp"
#include "ov_store/testing.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_ffi::testing::drive;
using ov_ffi::testing::DriveResult;
using ov_store::CleanupState;
using ov_store::JobStatus;

class Sessions : public ov_ffi::testing::MoveFixture {
protected:
    // Plans one file per name, each in its own folder, and moves them all to
    // the Trash through the native order: the entries as stored now.
    std::vector<ov_store::CleanupEntry> trashed(const std::vector<std::string>& names) {
        // A name serves as both folder and file stem, so names must differ within one call.
        // Separate folders let a test replace one entry's parent without disturbing the others.
        std::vector<std::string> paths;
        for (const std::string& n : names) paths.push_back(file(n + "/" + n + ".txt", "content of " + n));
        const std::vector<json> planned = by_original(plan(paths), paths);
        // Filled from the store and not from the plan, so an index into the result means a
        // position in the stored order, which need not be the order of the names passed in. Tests
        // pick entries by index and treat the names as labels.
        std::vector<ov_store::CleanupEntry> out;
        for (const json& e : planned) {
            const DriveResult moved = drive(e, false);
            EXPECT_EQ(moved.step, DriveResult::Renamed);
            EXPECT_TRUE(moved.answer.has_value()) << moved.answer.error();
        }
        // in the session's stored order, which every answer keeps
        if (!planned.empty()) out = store().cleanup_entries(planned[0]["job_id"].get<std::string>()).value();
        for (const auto& e : out) EXPECT_EQ(e.state, CleanupState::Trashed);
        return out;
    }

    // The plan's entries in the order of `paths`.
    static std::vector<json> by_original(const std::vector<json>& entries, const std::vector<std::string>& paths) {
        // A path without a matching entry is left out silently, so the result can be shorter than
        // the paths; callers index it on the assumption that each path was planned.
        std::vector<json> out;
        for (const std::string& p : paths)
            for (const json& e : entries)
                if (e["original"] == p) out.push_back(e);
        return out;
    }

    // On an error this records a failure and returns a null value, so the calling test carries on
    // instead of stopping here.
    static json parsed(const Outcome<std::string>& text) {
        EXPECT_TRUE(text.has_value()) << text.error();
        if (!text) return json();
        json value = ov_json::parse_value(*text).value();
        EXPECT_EQ(*text, ov_json::dump(value).value());  // the answer's canonical form, byte for byte
        return value;
    }

    // A failed assertion leaves only this helper, not the test that called it.
    void sql(const std::string& text) {
        auto r = ov_store::testing::exec(store(), text);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    // Replaces the folder holding `path` with a new, empty one of the same name.
    static void replace_parent(const std::string& path) {
        // The old folder is renamed and not deleted, so it still exists while the new one is made
        // and the two can't share an inode. Whatever was in it moves along to the ".old" name.
        const stdfs::path folder = stdfs::path(path).parent_path();
        stdfs::rename(folder, folder.string() + ".old");
        stdfs::create_directory(folder);
    }

    // Keyed by entry id, so comparisons don't depend on the order of the skipped list.
    static json reasons(const json& plan) {
        json out = json::object();
        for (const json& s : plan["skipped"]) out[s["id"].get<std::string>()] = s["reason"];
        return out;
    }
};

TEST_F(Sessions, RecoveryOfUnknownAndScanJobs) {
    // The job list is captured first to show that asking for an unknown id neither adds nor alters
    // a job.
    const auto before = store().jobs().value();
    EXPECT_EQ(recovery_json("nope").error(), "record not found: nope");
    EXPECT_EQ(store().jobs().value(), before);
    EXPECT_EQ(
        recovery_json(kScan).value(),
        R"({"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":true,"id":"scan","items":[],"unverifiedAwaitingBytes":0})");
}

TEST_F(Sessions, RecoverySummaryOfToolAndPhotoJobs) {
    // Only the photo job is ended, so one answer shows a running job with requiresAttention true
    // and the other a completed one with false. Neither summary has an items list, unlike that of
    // the scan job.
    start_job("tool", "toolCleanup");
    start_job("photo", "photo_cleanup");
    end_job("photo");
    EXPECT_EQ(
        recovery_json("tool").value(),
        R"({"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":true,"id":"tool","kind":"toolCleanup","requiresAttention":true,"restorable":false,"status":"running"})");
    EXPECT_EQ(
        recovery_json("photo").value(),
        R"({"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":false,"id":"photo","kind":"photo_cleanup","requiresAttention":false,"restorable":false,"status":"completed"})");
}

TEST_F(Sessions, RecoveryMovesBytesAsTheTrashShows) {
    const auto entries = trashed({"kept", "emptied", "modified"});
    const std::string session = entries[0].job_id;
    const json all_there = parsed(recovery_json(session));
    std::uint64_t trash_bytes = 0;
    for (const auto& e : entries) trash_bytes += e.trash_snapshot->allocated_bytes;
    EXPECT_EQ(all_there["awaitingBytes"], trash_bytes);
    EXPECT_EQ(all_there["unverifiedAwaitingBytes"], 0);
    EXPECT_EQ(all_there["awaitingBytesKnown"], true);
    ASSERT_EQ(all_there["items"].size(), 3u);
    // Each item is expected to be the stored entry in full, not a shortened form of it.
    EXPECT_EQ(all_there["items"][0], entries[0].to_value().value());

    // The three entries now differ: the first is untouched and counts as awaiting, the second is
    // gone and counts in neither sum, and the third has grown and no longer matches its snapshot,
    // so its planned size goes to the unverified sum.
    stdfs::remove(entries[1].trash);
    std::ofstream(entries[2].trash, std::ios::app) << "more";
    const std::string first = recovery_json(session).value();
    const json view = ov_json::parse_value(first).value();
    EXPECT_EQ(view["awaitingBytes"], entries[0].trash_snapshot->allocated_bytes);
    EXPECT_EQ(view["unverifiedAwaitingBytes"], entries[2].expected.allocated_bytes);
    EXPECT_EQ(view["awaitingBytesKnown"], false);
    EXPECT_EQ(recovery_json(session).value(), first);  // nothing changed between two calls
}

TEST_F(Sessions, RecoverySettlesPendingMovesAsFarAsTheDiskShows) {
    const std::string moved = file("m/m.txt", "moved by hand");
    const std::string held = file("h/h.txt", "parent replaced");
    const std::vector<json> planned = by_original(plan({moved, held}), {moved, held});
    // The rename bypasses drive, so the store still has this move as pending, as if the process
    // had stopped between the rename and its report.
    stdfs::rename(moved, planned[0]["trash"].get<std::string>());
    // The file now lies under "h.old", so it is found neither at its original path nor in the
    // Trash. Recovery can't tell what happened and leaves the entry pending.
    replace_parent(held);

    const json view = parsed(recovery_json(planned[0]["job_id"].get<std::string>()));
    json items = json::object();
    for (const json& item : view["items"]) items[item["original"].get<std::string>()] = item;
    EXPECT_EQ(items[moved]["state"], "trashed");
    EXPECT_EQ(items[held]["state"], "pending_trash");
    EXPECT_EQ(items[held]["note"], "source or destination unavailable; reconciliation pending");
    EXPECT_EQ(view["awaitingBytes"], stored(planned[0]).trash_snapshot->allocated_bytes);
    EXPECT_EQ(view["unverifiedAwaitingBytes"], planned[1]["expected"]["allocated_bytes"]);
    EXPECT_EQ(view["awaitingBytesKnown"], false);
    // Read from the store again: recovery has saved the settled state and not merely shown it in
    // the answer.
    EXPECT_EQ(stored(planned[0]).state, CleanupState::Trashed);
}

// A running session whose entries are all settled (one needing attention, as
// an older build may leave it) ends in the view with its summary; settled
// entries count as the Trash and their ancestors show.
TEST_F(Sessions, RecoveryEndsASettledSessionAndJudgesSettledEntries) {
    const std::string kept = file("k/k.txt", "kept"), held = file("h/h.txt", "parent replaced"),
                      odd = file("o/o.txt", "needs attention");
    const std::vector<json> planned = by_original(plan({kept, held, odd}), {kept, held, odd});
    const std::string session = planned[0]["job_id"].get<std::string>();
    // Only the first two are moved. The third stays in place, and the update below changes its
    // stored state without touching the disk.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(drive(planned[static_cast<std::size_t>(i)], false).step, DriveResult::Renamed);
    sql("UPDATE cleanup SET data=json_set(data,'$.state','needs_attention') WHERE id='" +
        planned[2]["id"].get<std::string>() + "'");
    // The file itself is already in the Trash, so only its recorded ancestor changes. That is
    // enough to count it as unverified, although its state stays trashed.
    replace_parent(held);
    // Makes sure the session is still open, so that the failed status found later comes from the
    // recovery call.
    ASSERT_EQ(store().job(session)->status, JobStatus::Running);

    const json view = parsed(recovery_json(session));
    EXPECT_EQ(view["awaitingBytes"], stored(planned[0]).trash_snapshot->allocated_bytes);
    // Two entries add up here: the one whose parent was replaced and the one needing attention.
    EXPECT_EQ(view["unverifiedAwaitingBytes"],
              planned[1]["expected"]["allocated_bytes"].get<std::uint64_t>() +
                  planned[2]["expected"]["allocated_bytes"].get<std::uint64_t>());
    EXPECT_EQ(view["awaitingBytesKnown"], false);
    ASSERT_EQ(view["items"].size(), 3u);
    json items = json::object();
    for (const json& item : view["items"]) items[item["id"].get<std::string>()] = item;
    for (const json& e : planned) EXPECT_EQ(items[e["id"].get<std::string>()], current(e));
    EXPECT_EQ(store().job(session)->status, JobStatus::Failed);
    // The event counts by state, not by what could be verified: the entry with the replaced parent
    // is still one of the two trashed items, and the third is the one needing attention.
    EXPECT_EQ(store().events(session, 0, 100)->back().payload.dump(),
              R"({"itemsNeedingAttention":1,"itemsRestored":0,"itemsTrashed":2,"pendingRecoveryIntents":0,)"
              R"("status":"failed","type":"cleanupFinished"})");
}

TEST_F(Sessions, RestoreOfOtherKindsAndEmptySessions) {
    start_job("tool", "toolCleanup");
    start_job("photo", "photo_cleanup");
    // Job kinds without file entries to put back get one shared refusal, while an unknown id gets
    // the not-found error and a cleanup session without entries gets a valid, empty plan.
    for (const char* id : {"tool", "photo", kScan}) EXPECT_EQ(prepare_restore_json(id).error(), kNoFilesystemRestore);
    EXPECT_EQ(prepare_restore_json("nope").error(), "record not found: nope");
    start_job("empty", "cleanup");
    EXPECT_EQ(prepare_restore_json("empty").value(),
              R"({"entries":[],"requiresNativeNoReplaceMove":true,"sessionId":"empty","skipped":[]})");
}

TEST_F(Sessions, RestoreJudgesEveryEntryWithItsReason) {
    const auto entries = trashed({"ancestor", "collision", "missing", "ctime", "changed", "fine"});
    replace_parent(entries[0].original);
    // An empty file is enough for a collision; what counts is that the original path is taken.
    std::ofstream(entries[1].original) << "";
    stdfs::remove(entries[2].trash);
    // Setting the mode it already has changes nothing but the change time. The mask drops the file
    // type bits, which chmod doesn't take. This entry must still be offered for restore.
    ASSERT_EQ(::chmod(entries[3].trash.c_str(), entries[3].trash_snapshot->identity.mode & 07777), 0);
    // the recorded Trash item of "changed" differs from the disk in its size and change time alone
    const auto& recorded = entries[4].trash_snapshot->identity;
    sql("UPDATE cleanup SET data=json_set(data,'$.trash_snapshot.identity.size'," + std::to_string(recorded.size + 1) +
        ",'$.trash_snapshot.identity.changed_ns','" + ov_json::to_decimal(recorded.changed_ns - 1) + "') WHERE id='" +
        entries[4].id + "'");

    const json plan = parsed(prepare_restore_json(entries[0].job_id));
    EXPECT_EQ(plan["sessionId"], entries[0].job_id);
    EXPECT_EQ(plan["requiresNativeNoReplaceMove"], true);
    // Four of the six entries are refused. The one with only a newer change time is absent here,
    // whereas a differing size together with the change time is refused and both fields are named.
    EXPECT_EQ(reasons(plan), (json{{entries[0].id, "Recorded cleanup ancestor changed"},
                                   {entries[1].id, "restore refused: Collision"},
                                   {entries[2].id, "restore refused: Missing"},
                                   {entries[4].id,
                                    "restore refused: Changed; Trash snapshot differences: "
                                    "changed_ns, size"}}));
    ASSERT_EQ(plan["entries"].size(), 2u);
    EXPECT_EQ(plan["entries"][0]["id"], entries[3].id);
    EXPECT_EQ(plan["entries"][1]["id"], entries[5].id);
    // Planning a restore also writes: the offered entry becomes pending and its snapshot takes the
    // new change time, so the later move is judged against the current Trash item.
    const ov_store::CleanupEntry refreshed = store().cleanup_entry(entries[3].id).value();
    EXPECT_EQ(refreshed.state, CleanupState::PendingRestore);
    EXPECT_NE(refreshed.trash_snapshot->identity.changed_ns, entries[3].trash_snapshot->identity.changed_ns);
    EXPECT_EQ(plan["entries"][0], refreshed.to_value().value());
    // A refused entry keeps its state, so it can be offered once the obstacle is gone.
    EXPECT_EQ(store().cleanup_entry(entries[1].id)->state, CleanupState::Trashed);
}

TEST_F(Sessions, AFailureOnTheThirdEntryKeepsTheFirstTwoMarked) {
    const auto entries = trashed({"one", "two", "three", "four"});
    // This update has to come before the trigger is created, because the trigger would abort it as
    // well.
    sql("UPDATE cleanup SET data=json_set(data,'$.state','pending_restore') WHERE id='" + entries[2].id + "'");
    // The trigger makes updates of this one row fail, which places the database error in the
    // middle of the planning run.
    sql("CREATE TRIGGER boom BEFORE UPDATE ON cleanup WHEN OLD.id='" + entries[2].id +
        "' BEGIN SELECT RAISE(ABORT,'boom'); END");
    const auto answer = prepare_restore_json(entries[0].job_id);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().rfind("database: ", 0), 0u) << answer.error();
    // The first two marks survive the error, so entries are saved one by one and not rolled back
    // together. The fourth is still trashed because the run ended before it.
    EXPECT_EQ(store().cleanup_entry(entries[0].id)->state, CleanupState::PendingRestore);
    EXPECT_EQ(store().cleanup_entry(entries[1].id)->state, CleanupState::PendingRestore);
    EXPECT_EQ(store().cleanup_entry(entries[3].id)->state, CleanupState::Trashed);
}

TEST_F(Sessions, RestoresThroughTheNativeOrder) {
    const auto entries = trashed({"back", "blocked", "touched"});
    // The plan is made while all three can be restored. The disturbances come afterwards, so it is
    // the check during the move that has to notice them.
    const json plan = parsed(prepare_restore_json(entries[0].job_id));
    ASSERT_EQ(plan["entries"].size(), 3u);
    std::ofstream(entries[1].original) << "";               // anything at the original blocks
    ASSERT_EQ(::chmod(entries[2].trash.c_str(), 0600), 0);  // touched since the plan
    // Taken from the path because the first stored entry need not be the first name in the list.
    const std::string content = "content of " + stdfs::path(entries[0].original).stem().string();

    const DriveResult back = drive(plan["entries"][0], true);
    EXPECT_EQ(back.step, DriveResult::Renamed);
    EXPECT_TRUE(back.answer.has_value()) << back.answer.error();
    // The blocked and the touched entry are refused with the same message, though only one has
    // something at its original path. In both cases the Trash item must remain.
    for (int i : {1, 2}) {
        const DriveResult refused = drive(plan["entries"][i], true);
        EXPECT_EQ(refused.step, DriveResult::Refused);
        EXPECT_EQ(refused.answer.error(), kRestoreCollision);
        EXPECT_TRUE(stdfs::exists(entries[i].trash));
    }
    // The blocking file is still empty, so the refused restore didn't overwrite it.
    EXPECT_EQ(stdfs::file_size(entries[1].original), 0u);
    std::ifstream in(entries[0].original);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_EQ(store().cleanup_entry(entries[0].id)->state, CleanupState::Restored);

    // once the original is free again the unchanged Trash item is offered
    // anew; the restored one is done and the touched one needs attention
    stdfs::remove(entries[1].original);
    const json again = parsed(prepare_restore_json(entries[0].job_id));
    const json why = reasons(again);
    EXPECT_EQ(why[entries[0].id], "restore refused: InvalidState");
    // Only the start of the reason is compared; the names of the differing fields follow it.
    EXPECT_EQ(
        why[entries[2].id].get<std::string>().rfind("restore refused: InvalidState; Trash snapshot differences: ", 0),
        0u)
        << why.dump();
    ASSERT_EQ(again["entries"].size(), 1u);
    EXPECT_EQ(again["entries"][0]["id"], entries[1].id);
    const json view = parsed(recovery_json(entries[0].job_id));
    EXPECT_EQ(view["items"][0]["state"], "restored");
}

}  // namespace
}  // namespace ov_ffi::runtime
