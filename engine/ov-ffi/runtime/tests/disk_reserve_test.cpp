// The free space a scan never writes into: where the reserve comes from, what
// the user reads when a scan or a photo scan stops at it, and a scan on a
// small volume that stops there with everything it stored intact, after
// which a cleanup and its restore still succeed.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/move_driver.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/photo_support.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_store/job.hpp"
#include "test_support/files.hpp"
#include "test_support/unprivileged.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using ov_store::JobStatus;

constexpr const char* kReserveVariable = "TARNWELL_DISK_RESERVE_MB";
// more than any disk has free
constexpr const char* kAboveAnyDisk = "1099511627776";

// Sets the reserve for one test, then puts back what was there.
class ScopedReserve {
public:
    explicit ScopedReserve(const char* mebibytes) {
        if (const char* was = ::getenv(kReserveVariable)) previous_ = was;
        if (mebibytes)
            ::setenv(kReserveVariable, mebibytes, 1);
        else
            ::unsetenv(kReserveVariable);
    }
    ~ScopedReserve() {
        if (previous_)
            ::setenv(kReserveVariable, previous_->c_str(), 1);
        else
            ::unsetenv(kReserveVariable);
    }

private:
    std::optional<std::string> previous_;
};

bool is_reserve_sentence(const std::string& text, std::string_view work) {
    const std::string start = "The " + std::string(work) + " stopped because only ";
    return text.starts_with(start) && text.ends_with("then scan again to finish.");
}

TEST(DiskReserveSetting, TheVariableInMebibytesOrTheDefault) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {nullptr, kDefaultDiskReserveBytes}, {"", kDefaultDiskReserveBytes},  {"0", 0},
        {"40", std::uint64_t{40} << 20},     {"-1", kDefaultDiskReserveBytes}, {"12x", kDefaultDiskReserveBytes},
        {" 5", kDefaultDiskReserveBytes},    {"17592186044416", ~std::uint64_t{0}},
    };
    for (const Case& c : cases) {
        ScopedReserve reserve(c.value);
        EXPECT_EQ(disk_reserve_bytes(), c.bytes) << (c.value ? c.value : "unset");
    }
}

TEST(DiskReserveSetting, TheSentenceSaysHowMuchIsFreeAndWhatLetsTheScanFinish) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "only 0 MB is free"},
        {3'450'000, "only 3.4 MB is free"},
        {212'999'999, "only 212 MB is free"},
        {1'560'000'000, "only 1.5 GB is free"},
        {25'000'000'000, "only 25 GB is free"},
    };
    for (const auto& [bytes, expected] : cases) {
        const std::string text = disk_reserve_message("scan", bytes);
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_TRUE(is_reserve_sentence(text, "scan")) << text;
    }
    EXPECT_TRUE(is_reserve_sentence(disk_reserve_message("photo scan", 0), "photo scan"));
}

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// Scans `root` through the real worker to the job's end: the job's final
// status, none when the scan could not start or did not end.
std::optional<JobStatus> scan(const std::string& job, const std::string& root) {
    auto token = prepare_scan(job, {root});
    if (!token || !start_scan(job, *token)) return std::nullopt;
    std::optional<JobStatus> status;
    const bool ended = wait_for([&] {
        auto lock = take_engine();
        if (!lock) return false;
        auto j = (*lock)->store.job(job);
        if (!j || j->status == JobStatus::Running || (*lock)->scan_jobs.workers.count(job)) return false;
        status = j->status;
        return true;
    });
    return ended ? status : std::nullopt;
}

std::vector<json> events(const std::string& job) {
    std::vector<json> all;
    for (std::uint64_t cursor = 0;;) {
        auto page = events_json(job, cursor);
        if (!page) return all;
        const json p = json::parse(*page);
        if (p.empty()) return all;
        for (const auto& e : p) all.push_back(e["payload"]);
        cursor = p.back()["sequence"].get<std::uint64_t>();
    }
}

// The message of the job's "error" event, empty without one.
std::string error_message(const std::string& job) {
    for (const json& e : events(job))
        if (e.value("type", "") == "error") return e.value("message", "");
    return {};
}

// `count` small files of distinct content, a hundred to a folder.
void make_files(const std::string& root, int count) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i)
        files.emplace_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i),
                           "file " + std::to_string(i) + std::string(100, 'x'));
    test_support::make_tree(root, files);
}

using ReserveScan = ov_ffi::testing::EngineTest;

TEST_F(ReserveScan, AScanStopsAtTheReserveWithTheSentenceAndCompletesWithout) {
    struct Case {
        const char* reserve;
        JobStatus expected;
    };
    const Case cases[] = {{kAboveAnyDisk, JobStatus::Failed}, {"0", JobStatus::Completed}};
    for (const Case& c : cases) {
        runtime::testing::reset_engine_for_tests();
        test_support::TempDir dir;
        make_files(dir / "scan", 30);
        std::filesystem::create_directories(dir / "home");
        ASSERT_TRUE(initialize(dir / "db/engine.sqlite").has_value());
        ASSERT_TRUE(configure_worker(TARNWELL_OV_WORKER, dir / "home").has_value());
        ScopedReserve reserve(c.reserve);
        EXPECT_EQ(scan("job", dir / "scan"), c.expected) << c.reserve;
        const std::string message = error_message("job");
        if (c.expected == JobStatus::Failed) {
            EXPECT_TRUE(is_reserve_sentence(message, "scan")) << message;
            // refused before its first batch: nothing of the worker's was stored
            auto found = findings_json("job");
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_EQ(json::parse(*found), json::array());
        } else {
            EXPECT_EQ(message, "");
            auto found = findings_json("job");
            ASSERT_TRUE(found.has_value()) << found.error();
            EXPECT_FALSE(json::parse(*found).empty());
        }
    }
}

// The first column of the first row of `sql` on a raw connection, empty when
// there is none.
std::string raw_text(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string text;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
}

// The body of the small-volume test, in a child with its own mount
// namespace: the empty text when every check held, else what failed.
std::string scan_on_a_small_volume(const std::string& mount_point) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "<no mount namespace>";
    if (::mount("tarnwell-reserve", mount_point.c_str(), "tmpfs", 0, "size=40m,mode=0700") != 0)
        return "<no tmpfs>";
    std::string failures;
    const auto check = [&](bool held, const std::string& what) {
        if (!held) failures += what + "\n";
        return held;
    };
    const std::string home = mount_point + "/home", db = mount_point + "/db/engine.sqlite";
    std::filesystem::create_directories(home + "/.Trash");
    // a folder of two copies scanned first, while there is room
    test_support::make_tree(home + "/copies", {{"a", "same bytes"}, {"b", "same bytes"}});
    ::setenv(kReserveVariable, "20", 1);
    runtime::testing::reset_engine_for_tests();
    if (!check(initialize(db).has_value(), "initialize")) return failures;
    if (!check(configure_worker(TARNWELL_OV_WORKER, home).has_value(), "configure_worker")) return failures;
    check(scan("copies", home + "/copies") == JobStatus::Completed, "the first scan did not complete");

    // about 28 MiB free once this tree is there: its scan may take 8 of them
    make_files(home + "/tree", 3000);
    check(scan("tree", home + "/tree") == JobStatus::Failed, "the scan did not stop at the reserve");
    const std::string message = error_message("tree");
    check(is_reserve_sentence(message, "scan"), "the scan ended with: " + message);
    struct statvfs volume {};
    check(::statvfs(mount_point.c_str(), &volume) == 0 &&
              volume.f_bavail * volume.f_frsize > (std::uint64_t{16} << 20),
          "the scan wrote into the reserve");
    auto stored = findings_json("tree");
    if (!check(stored.has_value(), "findings unreadable")) return failures;
    const std::vector<json> tree_events = events("tree");
    std::size_t files_seen = 0;
    for (const json& e : tree_events) files_seen += e.value("type", "") == "file";
    check(files_seen > 100 && files_seen < 3000, "files stored before the stop: " + std::to_string(files_seen));

    // what the user came for: a copy goes to the Trash and comes back
    std::string original, session;
    auto copies = findings_json("copies");
    if (!check(copies.has_value(), "the first scan's findings unreadable")) return failures;
    for (const json& f : json::parse(*copies))
        if (f.value("action", "") == "trash") {
            original = f["path"];
            check(submit_running_owners(json::array({"Finder"})).has_value(), "running owners");
            auto planned = prepare_cleanup_json("copies", json::array({f["id"]}).dump(), true);
            if (!check(planned.has_value(), "cleanup preparation: " + (planned ? "" : planned.error())))
                return failures;
            const json entry = json::parse(*planned)["entries"][0];
            const auto moved = ov_ffi::testing::drive(entry, false);
            check(moved.step == ov_ffi::testing::DriveResult::Renamed && moved.answer.has_value(),
                  "cleanup: " + (moved.answer ? "" : moved.answer.error()));
            session = entry["job_id"];
            break;
        }
    if (!check(!original.empty(), "no finding offered for the Trash")) return failures;
    check(!std::filesystem::exists(original), "the cleaned file is still in place");
    auto restore = prepare_restore_json(session);
    if (!check(restore.has_value(), "restore preparation: " + (restore ? "" : restore.error()))) return failures;
    const json restore_entries = json::parse(*restore)["entries"];
    if (!check(restore_entries.size() == 1, "restore plan: " + *restore)) return failures;
    const auto back = ov_ffi::testing::drive(restore_entries[0], true);
    check(back.step == ov_ffi::testing::DriveResult::Renamed && back.answer.has_value(),
          "restore: " + (back.answer ? "" : back.answer.error()));
    check(test_support::read_file(original) == "same bytes", "the restored copy lost its content");

    // every row the scan stored is still there, in a sound file
    runtime::testing::reset_engine_for_tests();
    check(raw_text(db, "PRAGMA integrity_check") == "ok", "integrity_check: " + raw_text(db, "PRAGMA integrity_check"));
    if (!check(initialize(db).has_value(), "second initialize")) return failures;
    auto again = findings_json("tree");
    check(again.has_value() && *again == *stored, "the stopped scan's findings changed after reopening");
    check(events("tree") == tree_events, "the stopped scan's events changed after reopening");
    runtime::testing::reset_engine_for_tests();
    return failures;
}

TEST_F(ReserveScan, OnASmallVolumeTheScanStopsAtTheReserveAndCleanupStillWorks) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "volume");
    const std::string answer = test_support::run_in_child([&] { return scan_on_a_small_volume(dir / "volume"); });
    if (answer == "<no mount namespace>" || answer == "<no tmpfs>") GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

class PhotoReserve : public photo_testing::PhotoEngine {};

TEST_F(PhotoReserve, PhotoAnalysisStopsAtTheReserveAndStagesNothing) {
    begin("p1");
    const json metadata = {{"assetIdentifier", "a"}, {"modificationSignature", "sig1"}, {"mediaType", 1}};
    const std::vector<std::uint8_t> pixels(8 * 8 * 4, 120);
    const auto events_before = event_types("p1");
    {
        ScopedReserve reserve(kAboveAnyDisk);
        auto staged = submit_metadata_cached("p1", "a", metadata);
        ASSERT_FALSE(staged.has_value());
        EXPECT_TRUE(is_reserve_sentence(staged.error(), "photo scan")) << staged.error();
        EXPECT_FALSE(member("p1", "a").has_value());
        EXPECT_EQ(event_types("p1"), events_before);
    }
    // with room again the same asset goes in; its pixels then meet the reserve
    ASSERT_TRUE(submit_metadata_cached("p1", "a", metadata).has_value());
    const auto staged_events = event_types("p1");
    ScopedReserve reserve(kAboveAnyDisk);
    auto observed = submit_observation("p1", "a", pixels, 8, 8, 4, json::object());
    ASSERT_FALSE(observed.has_value());
    EXPECT_TRUE(is_reserve_sentence(observed.error(), "photo scan")) << observed.error();
    EXPECT_EQ(event_types("p1"), staged_events);
}

}  // namespace
}  // namespace ov_ffi::runtime
