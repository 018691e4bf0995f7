/*
 * Tests the preparation of file cleanup plans: which selections are refused and in what order,
 * which copy of a duplicate group is kept, what a plan and its stored rows contain, and that a
 * killed process leaves no partial plan. FilePlan adds short calls for planning and for reading
 * the refusal text, and Keepers adds three equal files recorded as one group. Several tests also
 * count the cleanup jobs to show that a refusal wrote none. Files, findings and jobs carry over
 * within a test, so its later steps build on the earlier ones.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "ov_store/cleanup_entry.hpp"
#include "ov_ffi/plan_fixture.hpp"

namespace {

using nlohmann::json;
using ov_ffi::cleanup::PhotoGroups;
using ov_ffi::testing::PlanFixture;
using ov_ffi::worker_events::path_id;
using ov_store::JobStatus;

class FilePlan : public PlanFixture {
public:
    ov_ffi::Outcome<json> plan(const std::vector<std::string>& ids, const PhotoGroups& groups = {},
                                        bool confirmed = true, const std::string& job = kScan) {
        return ov_ffi::cleanup::prepare_file_cleanup_with_groups(store(), job, ids, confirmed, scope(), groups);
    }
    // Folds the outcome into one text, so that success and refusal can be compared alike. A call
    // that answers "planned" has also written a cleanup job to the store, which a later count will
    // include.
    std::string refusal(const std::vector<std::string>& ids, const PhotoGroups& groups = {}, bool confirmed = true,
                        const std::string& job = kScan) {
        auto r = plan(ids, groups, confirmed, job);
        return r ? "planned" : r.error();
    }
    // Saves the finding of a new file and answers its id.
    std::string scanned(const std::string& relative, const std::function<void(json&)>& edit = {}) {
        // The edit is made after the finding is taken from the disk and before it is saved, so a
        // test can store a record that a normal scan would not give.
        json f = finding(file(relative));
        if (edit) edit(f);
        save({f});
        return f["id"];
    }
};

TEST_F(FilePlan, RefusalsComeInTheirOrder) {
    // Each job is started and then moved to a status that cannot serve a plan. The job's id is the
    // name of its status, which the cases below use.
    for (auto [job, status] : {std::pair{"paused", JobStatus::Paused}, std::pair{"cancelled", JobStatus::Cancelled},
                               std::pair{"failed", JobStatus::Failed}}) {
        start_job(job, "filesystem");
        end_job(job, status);
    }
    // Created but never started, this job stands for a scan that has not begun to run.
    ASSERT_TRUE(store().create_job("prepared", "filesystem").has_value());
    const std::string a = scanned("a.txt");
    const std::string folder_file = scanned("dir/inside.txt");
    std::filesystem::create_directories(root_ + "/dir");
    // Taken once the file inside exists, because the snapshot of a folder covers its content.
    // Selecting this folder together with that file is the overlap used below.
    const json dir = finding(root_ + "/dir");
    save({dir});
    const std::string guide = scanned("guide.txt", [](json& f) { f["action"] = "guide"; });
    const std::string none = scanned("none.txt", [](json& f) { f["action"] = "none"; });
    // A path that is a number gets past the store and only fails when the planner converts it.
    const std::string pathless = scanned("pathless.txt", [](json& f) { f["path"] = 7; });

    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool confirmed;
        std::string job;
        std::string text;
    };
    const std::string inactive = "Scan job is inactive";
    // Rows with two faults fix the order of the checks, since the text must be that of the earlier
    // one. An empty selection on an unknown job reports the selection; the folder, its file and
    // "file-zz" report the unknown finding; a guide action next to an overlap reports the overlap.
    const Case cases[] = {
        {"empty, on a job that does not exist",
         {},
         true,
         "no-such-job",
         "Explicit confirmation and a nonempty selection required"},
        {"unconfirmed, on a job that does not exist",
         {a},
         false,
         "no-such-job",
         "Explicit confirmation and a nonempty selection required"},
        {"prepared scan", {a}, true, "prepared", inactive},
        {"paused scan", {a}, true, "paused", inactive},
        {"cancelled scan", {a}, true, "cancelled", inactive},
        {"failed scan", {a}, true, "failed", inactive},
        {"repeated id, even of an unknown finding",
         {"file-zz", "file-zz"},
         true,
         kScan,
         "Repeated selection identifiers"},
        {"unknown finding before an overlap", {dir["id"], folder_file, "file-zz"}, true, kScan, "Unknown scan finding"},
        {"folder and a file inside it",
         {dir["id"], folder_file},
         true,
         kScan,
         "selection overlaps an ancestor or descendant"},
        {"guide action and none action around an overlap",
         {guide, dir["id"], none, folder_file},
         true,
         kScan,
         "selection overlaps an ancestor or descendant"},
        {"guide action", {a, guide}, true, kScan, "Only verified Trash findings can execute this file cleanup"},
        {"none action", {none}, true, kScan, "Only verified Trash findings can execute this file cleanup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.ids, {}, c.confirmed, c.job), c.text);
    }
    // The text comes from the JSON conversion, so only the part that names the cause is compared.
    EXPECT_THAT(refusal({pathless}), ::testing::HasSubstr("expected a string"));
    // nothing written by any refusal, late ones included
    EXPECT_EQ(cleanup_jobs(), 0u);

    // a reviewed folder photo offered for guidance passes when its review is given, and only then
    const std::string photo = scanned("photo.jpg", [](json& f) { f["action"] = "guide"; });
    EXPECT_EQ(refusal({photo}), "Only verified Trash findings can execute this file cleanup");
    // The photo above kept the fixture's candidateAction "trash"; this one gives that up too. A
    // review can therefore lift the first to a Trash finding but not this one.
    const std::string guide_only =
        scanned("guide-only.jpg", [](json& f) { f["action"] = f["candidateAction"] = "guide"; });
    const PhotoGroups reviewed{{photo, {json{{"groupId", "g"}}}}, {guide_only, {json{{"groupId", "g"}}}}};
    EXPECT_EQ(refusal({guide_only}, reviewed), "Only verified Trash findings can execute this file cleanup");
    auto promoted = plan({photo}, reviewed);
    ASSERT_TRUE(promoted.has_value()) << promoted.error();
    // The group handed in as the review becomes the entry's proof unchanged, under `photoGroups`.
    EXPECT_EQ(promoted->at("entries")[0]["duplicateProof"], (json{{"photoGroups", {{{"groupId", "g"}}}}}));
    // the stored finding keeps its action
    EXPECT_EQ(store().finding(kScan, photo).value().value()["action"], "guide");

    // a running scan and a completed one are both accepted
    EXPECT_EQ(refusal({a}), "planned");
    end_job(kScan);
    EXPECT_EQ(refusal({a}), "planned");
}

// Three files with equal bytes, a/x, b/x and c/x, recorded as one duplicate group, and a finding
// for the folder b. id(i) belongs to paths_[i].
class Keepers : public FilePlan {
public:
    void SetUp() override {
        FilePlan::SetUp();
        for (const char* folder : {"a", "b", "c"}) {
            paths_.push_back(file(std::string(folder) + "/x", "same bytes"));
            save({finding(paths_.back())});
        }
        std::filesystem::create_directories(root_ + "/b");
        save({finding(root_ + "/b")});
        // Reads the finding of each copy back from the store, so it has to follow the saves above.
        digest_ = group(paths_);
    }
    std::string id(std::size_t i) const { return path_id(paths_[i]); }
    std::vector<std::string> paths_;
    std::string digest_;
};

TEST_F(Keepers, TwoCopiesOfThreeKeepTheThird) {
    // Selects b/x and a/x, which leaves c/x, paths_[2], as the one copy that can be kept for both
    // entries.
    auto made = plan({id(1), id(0)});
    ASSERT_TRUE(made.has_value()) << made.error();
    const json& entries = made->at("entries");
    ASSERT_EQ(entries.size(), 2u);
    const json members = store().finding(kScan, "duplicate-" + digest_).value().value()["members"];
    for (const json& e : entries) {
        const json& proof = e["duplicateProof"];
        // The proof lists the whole group of three, although one entry concerns only its source
        // and the keeper.
        EXPECT_EQ(proof, (json{{"digest", digest_}, {"keeperPath", paths_[2]}, {"members", members}}));
        EXPECT_EQ(e["duplicate_proof"], proof);
        EXPECT_EQ(proof["members"].size(), 3u);
    }

    // a selected folder holding a copy leaves that copy out as keeper too
    auto with_folder = plan({id(0), path_id(root_ + "/b")});
    // Here b/x goes with its folder and a/x by itself, so c/x is again the only copy left.
    ASSERT_TRUE(with_folder.has_value()) << with_folder.error();
    for (const json& e : with_folder->at("entries"))
        if (e["sourceFindingId"] == id(0)) {
            EXPECT_EQ(e["duplicateProof"]["keeperPath"], paths_[2]);
        }

    EXPECT_EQ(refusal({id(0), id(1), id(2)}), "At least one exact copy must remain");
}

TEST_F(Keepers, ChangedContentAndAKeeperWithoutEvidenceAreRefused) {
    // the digest the scan recorded is not what the copies hash to now
    const std::string recorded(64, 'a');
    // The group's record is copied under a made-up digest and the first copy is pointed at it. The
    // files themselves are unchanged, so the rehash gives the real digest and the two differ.
    json stale = store().finding(kScan, "duplicate-" + digest_).value().value();
    stale["id"] = "duplicate-" + recorded;
    stale["digest"] = recorded;
    json first = store().finding(kScan, id(0)).value().value();
    first["duplicateGroup"] = recorded;
    save({stale, first});
    EXPECT_EQ(refusal({id(0)}), "Duplicate content changed after scanning");

    // a copy rewritten after the scan: the re-hash refuses it before reading
    std::ofstream(paths_[2]) << "diff bytes";
    // Uses the second copy because its finding still names the real group. The rewritten file is
    // the third one, and both texts are ten bytes long, so its size has not changed.
    EXPECT_EQ(refusal({id(1)}), "File identity changed or is dataless");

    // a group whose surviving copy never got a finding of its own
    const std::vector<std::string> copies{file("d/y", "other"), file("e/y", "other"), file("g/y", "other")};
    std::vector<ov_scan::ScanFile> members;
    for (const auto& p : copies) members.push_back({p, ov_scan::read_identity(p).value()});
    const std::string digest = ov_scan::revalidate_duplicate_group(members, copies[0], {}).value();
    std::vector<json> writes{json{{"id", "duplicate-" + digest},
                                  {"members", ov_json::to_value(members).value()},
                                  {"digest", digest},
                                  {"action", "none"}}};
    // Only the first two copies get a finding. With both selected, copies[2] is the one left to
    // keep, and nothing was recorded for it beyond its place in the group.
    for (std::size_t i = 0; i < 2; ++i) {
        writes.push_back(finding(copies[i]));
        writes.back()["duplicateGroup"] = digest;
    }
    save(writes);
    EXPECT_EQ(refusal({path_id(copies[0]), path_id(copies[1])}), "Keeper scan evidence unavailable");
    EXPECT_EQ(cleanup_jobs(), 0u);
}

TEST_F(FilePlan, PlanShapeAndStoredEntries) {
    // An owner that matches neither file, so this plan has to pass with an application running.
    owners_ = {"SomethingElse"};
    const std::string plain = scanned("one/same-name.txt");
    const std::string owned = scanned("two/same-name.txt", [](json& f) { f["owner"] = "com.example.Editor"; });
    // Which id sorts first depends on the paths, so the test works out the descending order
    // itself. The entries below must come back ascending.
    const std::vector<std::string> ids = plain < owned ? std::vector{owned, plain} : std::vector{plain, owned};
    auto made = plan(ids);  // selection in descending order
    ASSERT_TRUE(made.has_value()) << made.error();
    const json& p = *made;
    EXPECT_TRUE(p["authorized"] && p["requiresNativeNoReplaceMove"] &&
                p["requiresImmediateSourceParentKeeperRevalidation"]);
    EXPECT_EQ(p["scanJobId"], kScan);
    const std::string job = p["cleanupJobId"];
    EXPECT_THAT(job, ::testing::MatchesRegex("cleanup-[0-9a-f]{64}"));
    // The three flags, the two job ids and the entries make six, so a member added to the plan
    // fails here until the count is changed.
    EXPECT_EQ(p.size(), 6u);

    const json& entries = p["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_LT(entries[0]["sourceFindingId"].get<std::string>(), entries[1]["sourceFindingId"].get<std::string>());
    const auto stored = store().cleanup_entries(job).value();
    ASSERT_EQ(stored.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const json& e = entries[i];
        // Fixes the number of members of an entry in the same way.
        EXPECT_EQ(e.size(), 15u);
        const std::string id = e["sourceFindingId"];
        EXPECT_EQ(e["id"], job + ":" + id);
        EXPECT_EQ(e["state"], "pending_trash");
        EXPECT_THAT(e["trash"].get<std::string>(),
                    ::testing::MatchesRegex(home_ + "/\\.Trash/orvane-[0-9a-f]{64}-same-name\\.txt"));
        EXPECT_EQ(e["trash_parent"]["path"], home_ + "/.Trash");
        EXPECT_EQ(e["parents"].back()["path"],
                  std::filesystem::path(e["original"].get<std::string>()).parent_path().string());
        // the stored rows are the plan's entries, in the same order
        json row = stored[i].to_value().value();
        // The row is compared after these two members are set under the names the plan uses.
        // Everything else has to match as it was stored.
        row["sourceFindingId"] = id;
        row["duplicateProof"] = e["duplicate_proof"];
        EXPECT_EQ(row, e);
        // An owner alone is enough to give an entry a proof, and revalidate_entry passes that
        // proof to its check for running owners. The plain file has none, so both spellings of the
        // member are null.
        if (id == plain) {
            EXPECT_TRUE(e["duplicateProof"].is_null() && e["duplicate_proof"].is_null());
        } else {
            EXPECT_EQ(e["duplicateProof"], (json{{"owner", "com.example.Editor"}}));
        }
    }
    // Both sources end in same-name.txt, so only the random part can keep their destinations
    // apart.
    EXPECT_NE(entries[0]["trash"], entries[1]["trash"]);
    EXPECT_EQ(store().job(job).value().status, JobStatus::Running);

    // a finding whose owner runs is refused, and leaves nothing behind
    owners_ = {"COM.EXAMPLE.EDITOR"};
    // The finding names com.example.Editor, so this refusal also shows that the match ignores
    // case. The one job counted next is that of the plan made above.
    EXPECT_NE(refusal({owned}), "planned");
    EXPECT_EQ(cleanup_jobs(), 1u);
}

TEST_F(FilePlan, TakenTrashDestinationRefusesBeforeAnyWrite) {
    // every name is new, so only a Trash that cannot be read refuses: a home without one
    const std::string a = scanned("a.txt");
    std::filesystem::remove_all(home_ + "/.Trash");
    // Without the home's .Trash the search turns to the volume's own, and the refusal can differ
    // with the volume the test runs on. So it is enough that no plan is made.
    EXPECT_NE(refusal({a}), "planned");
    EXPECT_EQ(cleanup_jobs(), 0u);
}

// The engine dies at an arbitrary moment of repeated preparations; every
// cleanup job it left holds all of its plan's entries or none.
TEST_F(FilePlan, KilledDuringTheWritesLeavesWholePlansOnly) {
    // Each plan writes this many entries, which widens the stretch of writing that a kill can fall
    // into.
    constexpr int kFiles = 200;
    const std::string db = dir_ / "engine.sqlite";
    std::vector<std::string> ids;
    {
        // The block closes this store before the first fork, because an open SQLite connection
        // must not be carried into a child process. The child and the final check open the file
        // themselves.
        auto disk = ov_store::Store::open(db).value();
        ASSERT_TRUE(disk.create_job(kScan, "filesystem").has_value());
        ASSERT_TRUE(disk.transition_job(kScan, JobStatus::Running, false).has_value());
        std::vector<ov_store::FindingWrite> writes;
        for (int i = 0; i < kFiles; ++i) {
            json f = finding(file("many/f" + std::to_string(i)));
            ids.push_back(f["id"]);
            writes.emplace_back(f["id"], f);
        }
        ASSERT_TRUE(disk.record_batch(kScan, {{"type", "batch"}}, writes, std::nullopt).has_value());
        ASSERT_TRUE(disk.transition_job(kScan, JobStatus::Completed, false).has_value());
    }
    for (int round = 0; round < 6; ++round) {
        // Carries one byte from the child to the parent for each plan the child has finished.
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        // The child plans until it is killed. It may leave only through _exit, so that neither the
        // rest of the test nor the fixture's clean-up of the shared folder runs twice. The codes
        // tell the failed step: 2 for opening, 3 for planning, 4 for writing to the pipe.
        if (child == 0) {
            ::close(done[0]);
            auto disk = ov_store::Store::open(db);
            if (!disk) ::_exit(2);
            for (;;) {
                if (!ov_ffi::cleanup::prepare_file_cleanup(*disk, kScan, ids, true, scope())) ::_exit(3);
                if (::write(done[1], "p", 1) != 1) ::_exit(4);
            }
        }
        ::close(done[1]);
        // one whole plan first, then a kill somewhere inside a later one
        char byte = 0;
        // Waits until one plan is complete. The parent has closed its own writing end, so if the
        // child dies early the read returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(done[0], &byte, 1), 1);
        // Gives 3, 10, 17, 24, 31 and 38 milliseconds over the six rounds, so the kills fall at
        // different points of the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(done[0]);
        // kill also succeeds on a child that has ended but was not yet waited for. This check is
        // what tells a killed child from one that left with a code of its own.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
    }
    auto disk = ov_store::Store::open(db).value();
    std::size_t whole = 0;
    const auto jobs = disk.jobs().value();
    for (const auto& job : jobs) {
        if (job.kind != "cleanup") continue;
        const auto count = disk.cleanup_entries(job.id).value().size();
        // A job without entries is allowed; a count from 1 to 199 would be part of a plan.
        EXPECT_TRUE(count == 0 || count == kFiles) << job.id << " holds " << count;
        whole += count == kFiles;
    }
    // Keeps the test from passing on a store in which no plan was ever completed.
    EXPECT_GT(whole, 0u);
}

}  // namespace
