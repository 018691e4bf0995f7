// A cleanup or a restore whose records meet a disk that another program
// filled to its last byte: the user reads what happened and how to go on,
// nothing on disk moved, the store holds every row it held, and once there
// is room the same cleanup or restore goes through.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_fixture.hpp"
#include "ov_store/testing/fault_vfs.hpp"
#include "test_support/files.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_ffi::testing::drive;
using ov_ffi::testing::DriveResult;
using ov_store::CleanupState;
using ov_store::testing::FaultVfs;

class FullDisk : public ov_ffi::testing::MoveFixture {
protected:
    void SetUp() override {
        FaultVfs::install_as_default();
        MoveFixture::SetUp();
    }
    void TearDown() override {
        FaultVfs::room = -1;
        FaultVfs::full = false;
        FaultVfs::writes_before_full = -1;
        MoveFixture::TearDown();
    }

    // The engine opened again on its database: its journal, kept at its
    // largest while the connection lives, starts from nothing (with no job
    // running, opening writes nothing).
    void reopen() {
        runtime::testing::reset_engine_for_tests();
        ASSERT_TRUE(runtime::testing::install_engine_for_tests(db()).has_value());
        runtime::engine_slot().engine->home = home_;
    }

    // `count` files with long names, each in its own folder, as scanned.
    std::vector<std::string> scanned(int count, const std::string& folder = "folder-") {
        std::vector<std::string> paths;
        std::vector<json> findings;
        for (int i = 0; i < count; ++i) {
            const std::string name = folder + std::to_string(i) + "/" + std::string(120, 'n') + std::to_string(i);
            paths.push_back(file(name, "content " + std::to_string(i)));
            findings.push_back(finding(paths.back()));
        }
        save(findings);
        return paths;
    }

    static std::vector<std::string> ids_of(const std::vector<std::string>& paths) {
        std::vector<std::string> ids;
        for (const auto& p : paths) ids.push_back(worker_events::path_id(p));
        return ids;
    }

    std::vector<ov_store::Job> jobs() const { return store().jobs().value(); }

    // Every job and journal entry and the scan's findings, as text.
    std::string rows() const {
        std::string text;
        for (const ov_store::Job& job : jobs()) {
            text += job.id + " " + job.kind + " " + std::string(ov_store::status_name(job.status)) + "\n";
            const auto entries = store().cleanup_entries(job.id).value();
            for (const auto& e : entries) text += e.serialize().value() + "\n";
        }
        const auto findings = store().findings(kScan).value();
        for (const json& f : findings) text += f.dump() + "\n";
        return text;
    }

    // PRAGMA integrity_check on the closed database.
    std::string integrity() {
        runtime::testing::reset_engine_for_tests();
        sqlite3* raw = nullptr;
        sqlite3_stmt* st = nullptr;
        std::string answer;
        if (sqlite3_open(db().c_str(), &raw) == SQLITE_OK &&
            sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(raw);
        reopen();
        return answer;
    }

    // The session's entries moved into the Trash through the native order.
    std::string trash_all(const std::vector<std::string>& paths) {
        const std::vector<json> planned = plan_ids(ids_of(paths));
        for (const json& e : planned) {
            const DriveResult moved = drive(e, false);
            EXPECT_EQ(moved.step, DriveResult::Renamed);
            EXPECT_TRUE(moved.answer.has_value()) << moved.answer.error();
        }
        return planned.empty() ? "" : planned[0]["job_id"].get<std::string>();
    }
};

TEST_F(FullDisk, ACleanupThatCannotBeRecordedMovesNothingAndSaysSo) {
    const std::vector<std::string> paths = scanned(30);
    end_job(kScan);
    const std::string before = rows();
    // the disk is full from the moment the engine opened its database, and
    // full with the journal already at its largest
    for (const bool fresh_journal : {true, false}) {
        if (fresh_journal) reopen();
        FaultVfs::room = 0;
        auto plan = cleanup::prepare_file_cleanup(store(), kScan, ids_of(paths), true, scope());
        FaultVfs::room = -1;
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error(), cleanup::kCleanupDiskFull) << fresh_journal;
        for (const std::string& p : paths) EXPECT_TRUE(stdfs::exists(p)) << p;
        // a cleanup job the store took before the disk filled holds no entry:
        // nothing of the rolled-back transaction stayed
        for (const ov_store::Job& job : jobs())
            if (job.kind == "cleanup") EXPECT_TRUE(store().cleanup_entries(job.id).value().empty()) << job.id;
    }
    std::string after = rows();
    for (const ov_store::Job& job : jobs())
        if (job.kind == "cleanup") {
            const std::string line = job.id + " cleanup " + std::string(ov_store::status_name(job.status)) + "\n";
            after.erase(after.find(line), line.size());
        }
    EXPECT_EQ(after, before);
    EXPECT_EQ(integrity(), "ok");

    // with room again the same selection is planned and moved
    const std::string session = trash_all(paths);
    ASSERT_FALSE(session.empty());
    const auto entries = store().cleanup_entries(session).value();
    ASSERT_EQ(entries.size(), paths.size());
    for (const auto& e : entries) EXPECT_EQ(e.state, CleanupState::Trashed);
}

TEST_F(FullDisk, ARestoreThatCannotBeRecordedMovesNothingBack) {
    const std::vector<std::string> paths = scanned(3);
    end_job(kScan);
    const std::string session = trash_all(paths);
    ASSERT_FALSE(session.empty());
    reopen();
    const std::string before = rows();
    FaultVfs::room = 0;
    auto refused = prepare_restore_json(session);
    FaultVfs::room = -1;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), cleanup::kRestoreDiskFull);
    EXPECT_EQ(rows(), before);
    for (const std::string& p : paths) EXPECT_FALSE(stdfs::exists(p)) << p;
    EXPECT_EQ(integrity(), "ok");

    auto plan = prepare_restore_json(session);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const json entries = json::parse(*plan)["entries"];
    ASSERT_EQ(entries.size(), paths.size()) << *plan;
    for (const json& e : entries) {
        const DriveResult back = drive(e, true);
        EXPECT_EQ(back.step, DriveResult::Renamed);
        EXPECT_TRUE(back.answer.has_value()) << back.answer.error();
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(test_support::read_file(paths[i]), "content " + std::to_string(i));
}

TEST_F(FullDisk, AMoveThatCannotBeRecordedIsSettledFromTheDiskLater) {
    const std::vector<std::string> paths = scanned(2);
    const std::vector<json> planned = plan_ids(ids_of(paths));
    ASSERT_EQ(planned.size(), 2u);
    const json& entry = planned[0];
    // the disk fills between the rename and its receipt, the journal with it
    ov_ffi::testing::DriveHooks hooks;
    hooks.renamed = [] { FaultVfs::full = true; };
    const DriveResult moved = drive(entry, false, hooks);
    FaultVfs::full = false;
    EXPECT_EQ(moved.step, DriveResult::Renamed);
    ASSERT_FALSE(moved.answer.has_value());
    EXPECT_EQ(moved.answer.error(), cleanup::kMoveRecordDiskFull);
    EXPECT_EQ(stored(entry).state, CleanupState::PendingTrash);
    EXPECT_FALSE(stdfs::exists(entry["original"].get<std::string>()));
    EXPECT_TRUE(stdfs::exists(entry["trash"].get<std::string>()));
    EXPECT_EQ(integrity(), "ok");

    // the next look at the cleanup records what the disk shows
    auto recovered = recovery_json(entry["job_id"].get<std::string>());
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ(stored(entry).state, CleanupState::Trashed);
}

// What a restore of `session` through the native order reported: whether
// it said every item was restored, and how many it restored.
struct RestoreReport {
    bool whole = false;
    std::size_t restored = 0;
};
RestoreReport restore_session(const std::string& session) {
    auto plan = prepare_restore_json(session);
    if (!plan) return {};
    const json parsed = json::parse(*plan);
    RestoreReport report{parsed["skipped"].empty(), 0};
    for (const json& e : parsed["entries"]) {
        const DriveResult back = drive(e, true);
        if (back.step == DriveResult::Renamed && back.answer) ++report.restored;
        else report.whole = false;
    }
    return report;
}

// One write refused, at each place in turn, from a restore's plan to its
// last receipt: a restore that says every item came back has left nothing
// of its session in the Trash, and one that did not bring everything back
// does so when it is asked again with room on the disk.
TEST_F(FullDisk, ARestoreThatReportsEveryItemRestoredLeavesNothingOfItsSessionInTheTrash) {
    int whole = 0, partial = 0;
    for (int refused = 0;; ++refused) {
        SCOPED_TRACE("write refused: " + std::to_string(refused));
        const std::vector<std::string> paths = scanned(2, "round-" + std::to_string(refused) + "-");
        const std::string session = trash_all(paths);
        ASSERT_FALSE(session.empty());
        const auto entries = store().cleanup_entries(session).value();
        const auto in_trash = [&] {
            std::vector<std::string> found;
            for (const auto& e : entries)
                if (stdfs::exists(stdfs::symlink_status(e.trash))) found.push_back(e.trash);
            return found;
        };
        FaultVfs::writes_before_full = refused;
        const RestoreReport first = restore_session(session);
        const bool every_write_landed = FaultVfs::writes_before_full >= 0;
        FaultVfs::writes_before_full = -1;
        if (first.whole) {
            ++whole;
            EXPECT_EQ(first.restored, paths.size());
            EXPECT_EQ(in_trash(), std::vector<std::string>{});
        } else {
            ++partial;
            // an item moved back whose receipt was refused is settled, not moved again
            (void)restore_session(session);
            EXPECT_EQ(in_trash(), std::vector<std::string>{});
        }
        for (const std::string& p : paths) EXPECT_TRUE(stdfs::exists(p)) << p;
        if (every_write_landed) break;
    }
    EXPECT_GT(partial, 0) << "no refused write stopped a restore";
    EXPECT_GT(whole, 0);
    RecordProperty("rounds", whole + partial);
}

}  // namespace
}  // namespace ov_ffi::runtime
