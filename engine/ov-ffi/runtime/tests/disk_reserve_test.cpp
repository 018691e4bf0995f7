// The free space a scan never writes into: where the reserve comes from, what
// the user reads when a scan or a photo scan stops at it, a stop that ends
// the scan completed with a skipped area, and scans on small volumes: one
// that stops there with everything it stored intact and cleanable, and one
// of 10,000 files that fits.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
#include "ov_ffi/testing.hpp"
#include "ov_store/job.hpp"
#include "platform/fs/testing.hpp"
#include "test_support/files.hpp"
#include "test_support/unprivileged.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using ov_store::JobStatus;
using ov_ffi::testing::job_events;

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

bool is_reserve_sentence(const std::string& text, std::string_view work, bool kept = true) {
    const std::string start = "The " + std::string(work) + " stopped " + (kept ? "" : "before it stored anything ") +
                              "because only ";
    return text.starts_with(start) &&
           text.ends_with(kept ? "then scan again to finish." : "free space on that disk, then scan again.");
}

constexpr std::uint64_t kDefault = kDefaultDiskReserveBytes;

TEST(DiskReserveSetting, TheVariableInMebibytesOrTheDefaultWithAMalformedOneNamedOnce) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {nullptr, kDefault},  {"0", 0},           {"40", std::uint64_t{40} << 20}, {"17592186044416", ~std::uint64_t{0}},
        {"abc", kDefault},    {"-5", kDefault},   {"", kDefault},                  {"12x", kDefault},
        {" 5", kDefault},     {"-1", kDefault},
    };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        ScopedReserve reserve(c.value);
        EXPECT_EQ(disk_reserve_bytes(), c.bytes) << (c.value ? c.value : "unset");
        EXPECT_EQ(disk_reserve_bytes(), c.bytes) << (c.value ? c.value : "unset");
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // the first malformed value, once, and none after it
    EXPECT_NE(said.find("TARNWELL_DISK_RESERVE_MB=\"abc\""), std::string::npos) << said;
    EXPECT_EQ(said.find("TARNWELL_DISK_RESERVE_MB"), said.rfind("TARNWELL_DISK_RESERVE_MB")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(DiskReserveSetting, AScanKeepsRoomForTheCleanupOfWhatItFoundUpToTheWholeReserve) {
    constexpr std::uint64_t item = kCleanupBytesPerItem;
    struct Case {
        const char* setting;
        std::uint64_t cleanable, bytes;
    };
    const Case cases[] = {
        {nullptr, 0, kReserveFloorBytes},
        {nullptr, 1, kReserveFloorBytes + item},
        {nullptr, 3'785, kReserveFloorBytes + 3'785 * item},
        {nullptr, kCleanupItemsReserved - 1, kDefaultDiskReserveBytes - item},
        {nullptr, kCleanupItemsReserved, kDefaultDiskReserveBytes},
        {nullptr, 1'000'000, kDefaultDiskReserveBytes},
        // the setting holds for every scan alike, found much or little
        {"40", 0, std::uint64_t{40} << 20},
        {"40", 1'000'000, std::uint64_t{40} << 20},
        {"0", 1'000'000, 0},
        // one that is not a number leaves the default, as if unset
        {"abc", 0, kReserveFloorBytes},
        {"-5", 3'785, kReserveFloorBytes + 3'785 * item},
        {"12x", 1'000'000, kDefaultDiskReserveBytes},
    };
    for (const Case& c : cases) {
        ScopedReserve reserve(c.setting);
        EXPECT_EQ(scan_disk_reserve_bytes(c.cleanable), c.bytes) << (c.setting ? c.setting : "unset") << ", "
                                                                  << c.cleanable;
    }
    // a cleanup of the most items it keeps room for, with its restore
    EXPECT_GE(kDefaultDiskReserveBytes, std::uint64_t{160'000'000} + kReserveFloorBytes);
}

TEST(DiskReserveSetting, TheSentenceSaysWhatIsFreeWhatAScanNeedsAndWhetherAnythingIsKept) {
    ScopedReserve reserve("100");  // 104.8 MB
    const std::string per_file = "A scan needs about " + std::to_string(kScanBytesPerFile / 1000);
    struct Case {
        std::string_view work;
        std::uint64_t available;
        bool kept;
        std::vector<std::string_view> present, absent;
    };
    const Case cases[] = {
        {"scan", 0, true, {"only 0 MB is free", "What was found so far is kept"}, {"before it stored anything"}},
        {"scan", 3'450'000, true, {"only 3.4 MB is free"}, {"Nothing was found"}},
        {"scan", 1'560'000'000, true, {"only 1.5 GB is free"}, {}},
        {"scan", 25'000'000'000, true, {"only 25 GB is free"}, {}},
        {"scan", 212'999'999, false, {"only 212 MB is free", "Nothing was found yet"}, {"kept", "clean some"}},
        {"photo scan", 0, true, {"What was found so far is kept"}, {}},
        {"photo scan", 50'000'000, false, {"only 50 MB is free"}, {"kept"}},
    };
    for (const Case& c : cases) {
        const std::string text = disk_reserve_message(c.work, {c.available, disk_reserve_bytes()}, c.kept);
        EXPECT_TRUE(is_reserve_sentence(text, c.work, c.kept)) << text;
        // the reserve rounded up: free space just below it never reads the same
        EXPECT_NE(text.find("tarnwell keeps 105 MB free there"), std::string::npos) << text;
        EXPECT_NE(text.find(per_file), std::string::npos) << text;
        EXPECT_NE(text.find(" KB more there for each file it checks."), std::string::npos) << text;
        for (std::string_view part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << ": " << text;
        for (std::string_view part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << ": " << text;
    }
}

TEST(DiskReserveSetting, AFullDiskWithNoReserveNamesNoneAndWorkThatCannotBeCleanedSaysSo) {
    struct Case {
        std::uint64_t available, reserve;
        StopKept kept;
        std::vector<std::string_view> present, absent;
    };
    const Case cases[] = {
        {106'000, 0, StopKept::cleanable,
         {"only 0.1 MB is free on the disk that holds tarnwell's database. A scan needs", "clean some of it up"},
         {"keeps", "cleanups", "cannot"}},
        {106'000, 0, StopKept::not_cleanable,
         {"database. A scan needs", "kept for review, but cannot be cleaned up from this scan"},
         {"keeps", "clean some"}},
        {5'000'000, 70'000'000, StopKept::not_cleanable,
         {"tarnwell keeps 70 MB free there", "cannot be cleaned up from this scan"},
         {"clean some"}},
        {0, 0, StopKept::nothing, {"before it stored anything", "Nothing was found yet"}, {"keeps", "kept"}},
    };
    for (const Case& c : cases) {
        const std::string text = disk_reserve_message("scan", {c.available, c.reserve}, c.kept);
        const bool found = c.kept != StopKept::nothing;
        EXPECT_TRUE(text.starts_with(found ? "The scan stopped because only " : "The scan stopped before it"))
            << text;
        EXPECT_TRUE(text.ends_with(c.kept == StopKept::cleanable ? "then scan again to finish."
                                                                 : "free space on that disk, then scan again."))
            << text;
        for (std::string_view part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << ": " << text;
        for (std::string_view part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << ": " << text;
    }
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

// The message of the job's "error" event, empty without one.
std::string error_message(const std::string& job) {
    for (const json& e : job_events(job))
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

// The reasons of the job's "skipped" events.
std::vector<std::string> skipped_reasons(const std::vector<json>& all) {
    std::vector<std::string> reasons;
    for (const json& e : all)
        if (e.value("type", "") == "skipped") reasons.push_back(e.value("reason", ""));
    return reasons;
}

// What a scan stopped at the reserve must show, empty when it does: the job
// completed with its coverage incomplete, one skipped area and the
// completion carrying the sentence.
std::string stopped_at_reserve(const std::vector<json>& all, const std::string& root, bool kept) {
    const json* finished = nullptr;
    const json* complete = nullptr;
    for (const json& e : all) {
        if (e.value("type", "") == "finished") finished = &e;
        if (e.value("type", "") == "complete") complete = &e;
        if (e.value("type", "") == "error") return "an error event: " + e.dump();
    }
    const auto reasons = skipped_reasons(all);
    if (reasons.size() != 1) return std::to_string(reasons.size()) + " skipped events";
    if (!is_reserve_sentence(reasons[0], "scan", kept)) return "skipped for: " + reasons[0];
    for (const json& e : all)
        if (e.value("type", "") == "skipped" && e.value("path", "") != root) return "skipped at " + e.dump();
    if (!finished || (*finished)["summary"].value("coverageComplete", true)) return "no incomplete summary";
    if (!complete || complete->value("message", "") != reasons[0]) return "the completion lacks the sentence";
    return {};
}

// A fresh engine in `dir` with a folder of 30 files to scan, dir/scan.
bool engine_over_a_small_folder(const test_support::TempDir& dir) {
    make_files(dir / "scan", 30);
    std::filesystem::create_directories(dir / "home");
    return initialize(dir / "db/engine.sqlite").has_value() &&
           configure_worker(TARNWELL_OV_WORKER, dir / "home").has_value();
}

TEST_F(ReserveScan, AScanStopsAtTheReserveCompletedWithASkippedAreaOrRunsToItsEnd) {
    struct Case {
        const char* reserve;
        bool stops;
    };
    const Case cases[] = {{kAboveAnyDisk, true}, {"0", false}};
    for (const Case& c : cases) {
        runtime::testing::reset_engine_for_tests();
        test_support::TempDir dir;
        ASSERT_TRUE(engine_over_a_small_folder(dir));
        ScopedReserve reserve(c.reserve);
        EXPECT_EQ(scan("job", dir / "scan"), JobStatus::Completed) << c.reserve;
        EXPECT_EQ(error_message("job"), "");
        auto found = findings_json("job");
        ASSERT_TRUE(found.has_value()) << found.error();
        const json stored = json::parse(*found);
        if (c.stops) {
            // refused before its first batch: it says nothing was stored, and
            // only the skipped area is there
            EXPECT_EQ(stopped_at_reserve(job_events("job"), dir / "scan", false), "");
            ASSERT_EQ(stored.size(), 1u) << stored.dump();
            EXPECT_EQ(stored[0]["tier"], "unreadable");
            EXPECT_EQ(stored[0]["path"], dir / "scan");
        } else {
            EXPECT_TRUE(skipped_reasons(job_events("job")).empty());
            ASSERT_FALSE(stored.empty());
            EXPECT_NE(stored[0]["tier"], "unreadable");
        }
    }
}

// Free space between the small scan's own reserve and the whole one lets it
// run to its end; below its own it stops, and its sentence names that. A
// setting that is not a number keeps that default; a number holds as set.
TEST_F(ReserveScan, ASmallScanNeedsRoomOnlyForTheCleanupOfWhatItFound) {
    // nothing was found yet, so only the floor is kept: 32 MiB, 33.5 MB
    // rounded up, above the 33 MB free that rounds down
    static_assert(kReserveFloorBytes == std::uint64_t{32} << 20);
    const char* floor = "only 33 MB is free on the disk that holds tarnwell's database, and tarnwell keeps 34 MB free";
    struct Case {
        const char* setting;
        std::uint64_t free;
        const char* stops;  // what its sentence says; nullptr: it runs to its end
    };
    const Case cases[] = {
        {nullptr, kReserveFloorBytes + (std::uint64_t{4} << 20), nullptr},
        {nullptr, kReserveFloorBytes - 1, floor},
        {"abc", 52'000'000, nullptr},
        {"-5", 52'000'000, nullptr},
        {"-5", kReserveFloorBytes - 1, floor},
        {"60", 52'000'000, "only 52 MB is free on the disk that holds tarnwell's database, and tarnwell keeps 63 MB free"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.setting ? c.setting : "unset") + ", " + std::to_string(c.free);
        runtime::testing::reset_engine_for_tests();
        test_support::TempDir dir;
        ASSERT_TRUE(engine_over_a_small_folder(dir));
        ScopedReserve reserve(c.setting);
        ASSERT_LT(c.free, kDefaultDiskReserveBytes);
        runtime::testing::queue_free_space_for_tests(std::vector<std::uint64_t>(10'000, c.free));
        EXPECT_EQ(scan("job", dir / "scan"), JobStatus::Completed) << name;
        runtime::testing::queue_free_space_for_tests({});
        const auto reasons = skipped_reasons(job_events("job"));
        if (!c.stops) {
            EXPECT_TRUE(reasons.empty()) << name << ": " << ::testing::PrintToString(reasons);
            continue;
        }
        ASSERT_EQ(reasons.size(), 1u) << name;
        EXPECT_NE(reasons[0].find(c.stops), std::string::npos) << name << ": " << reasons[0];
    }
}

// What the database's volume answers statvfs with, stood in for: one that
// reads as no bytes at all (a file system without statfs) has a space that
// cannot be read, and more free blocks than 64 bits of bytes hold are still
// more than the reserve; a volume with nothing free stops the scan.
TEST_F(ReserveScan, AVolumeThatReadsAsNothingOrAsMoreThanCountsLetsTheScanThrough) {
    struct Case {
        const char* volume;
        platform::fs::testing::VolumeBlocks answer;
        bool stops;
    };
    const Case cases[] = {
        {"no statfs (zero in every field)", {0, 0, 0, 0}, false},
        {"2^52 free blocks of 4 KiB", {std::uint64_t{1} << 52, std::uint64_t{1} << 52, 4096, 4096}, false},
        {"nothing free", {1'000'000, 0, 4096, 4096}, true},
    };
    for (const Case& c : cases) {
        runtime::testing::reset_engine_for_tests();
        test_support::TempDir dir;
        ASSERT_TRUE(engine_over_a_small_folder(dir));
        ScopedReserve reserve("64");
        const platform::fs::testing::ScopedVolumeAnswer stand_in(
            [&](platform::fs::testing::VolumeBlocks& answer) { answer = c.answer; });
        {
            auto lock = take_engine();
            ASSERT_TRUE(lock.has_value());
            const auto shortfall = below_disk_reserve(lock->engine(), "job");
            EXPECT_EQ(shortfall.has_value(), c.stops) << c.volume;
            if (shortfall) {
                EXPECT_EQ(shortfall->available, 0u);
                EXPECT_EQ(shortfall->reserve, std::uint64_t{64} << 20);
            }
        }
        EXPECT_EQ(scan("job", dir / "scan"), JobStatus::Completed) << c.volume;
        const std::vector<json> all = job_events("job");
        if (c.stops) {
            EXPECT_EQ(stopped_at_reserve(all, dir / "scan", false), "") << c.volume;
        } else {
            EXPECT_TRUE(skipped_reasons(all).empty()) << c.volume << ": " << ::testing::PrintToString(skipped_reasons(all));
        }
    }
}

TEST_F(ReserveScan, ARefusedBatchKeepsItsOwnWordsEvenBelowTheReserve) {
    test_support::TempDir dir;
    make_files(dir / "scan", 3);
    std::filesystem::create_directories(dir / "home");
    ASSERT_TRUE(initialize(dir / "db/engine.sqlite").has_value());
    ASSERT_TRUE(configure_worker(TARNWELL_OV_WORKER, dir / "home").has_value());
    ASSERT_EQ(scan("job", dir / "scan"), JobStatus::Completed);
    const std::vector<json> before = job_events("job");
    const json file = [&] {
        for (const json& e : before)
            if (e.value("type", "") == "file") return e;
        return json();
    }();
    ASSERT_TRUE(file.is_object());
    json other_protocol = file;
    other_protocol["protocolVersion"] = 2;
    const std::pair<json, std::string> cases[] = {
        {other_protocol, "Worker protocol/job mismatch"},
        {file, "Job is inactive"},  // the job completed before this batch came
    };
    ScopedReserve reserve("64");
    for (const auto& [event, own] : cases) {
        // room at the check before the batch, none once it was refused
        runtime::testing::queue_free_space_for_tests({std::uint64_t{1} << 40, 1'000'000});
        auto r = ingest_worker_batch("job", {event});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), own);
    }
    runtime::testing::queue_free_space_for_tests({});
    EXPECT_EQ(job_events("job"), before);
    auto j = (*take_engine())->store.job("job");
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->status, JobStatus::Completed);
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

// A private tmpfs of `size` over `mount_point`, in this child's own mount
// namespace; an answer for the skip when there is none.
std::string small_volume(const std::string& mount_point, const char* size) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "<no mount namespace>";
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tarnwell-reserve", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) return "<no tmpfs>";
    return {};
}

std::uint64_t free_bytes(const std::string& mount_point) {
    struct statvfs volume {};
    return ::statvfs(mount_point.c_str(), &volume) == 0 ? volume.f_bavail * volume.f_frsize : 0;
}

// Every regular file below `folder` with its bytes.
std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file()) all[entry.path()] = test_support::read_file(entry.path());
    return all;
}

// The body of the small-volume test, in a child with its own mount
// namespace: the empty text when every check held, else what failed.
std::string scan_on_a_small_volume(const std::string& mount_point) {
    if (auto no = small_volume(mount_point, "40m"); !no.empty()) return no;
    std::string failures;
    const auto check = [&](bool held, const std::string& what) {
        if (!held) failures += what + "\n";
        return held;
    };
    const std::string home = mount_point + "/home", db = mount_point + "/db/engine.sqlite";
    std::filesystem::create_directories(home + "/.Trash");
    ::setenv(kReserveVariable, "20", 1);
    runtime::testing::reset_engine_for_tests();
    if (!check(initialize(db).has_value(), "initialize")) return failures;
    if (!check(configure_worker(TARNWELL_OV_WORKER, home).has_value(), "configure_worker")) return failures;

    // about 28 MiB free once this tree is there: its scan may take 8 of them
    make_files(home + "/tree", 3000);
    check(scan("tree", home + "/tree") == JobStatus::Completed, "the scan stopped at the reserve did not complete");
    const std::vector<json> tree_events = job_events("tree");
    const std::string stop = stopped_at_reserve(tree_events, home + "/tree", true);
    check(stop.empty(), "the stop: " + stop);
    check(free_bytes(mount_point) > (std::uint64_t{16} << 20), "the scan wrote into the reserve");
    std::size_t files_seen = 0;
    for (const json& e : tree_events) files_seen += e.value("type", "") == "file";
    check(files_seen > 100 && files_seen < 3000, "files stored before the stop: " + std::to_string(files_seen));

    // what the user came for: a folder the stopped scan found goes to the
    // Trash and comes back whole
    auto stored = findings_json("tree");
    if (!check(stored.has_value(), "findings unreadable")) return failures;
    json chosen;
    for (const json& f : json::parse(*stored))
        if (f.value("action", "") == "trash" && f.value("tier", "") != "unreadable") {
            chosen = f;
            break;
        }
    if (!check(chosen.is_object(), "the stopped scan offered nothing for the Trash: " + *stored)) return failures;
    const std::string original = chosen["path"];
    const auto before = contents(original);
    check(!before.empty(), "the chosen folder holds no files");
    const std::string cleaned = ov_ffi::testing::clean_and_restore("tree", chosen["id"], home + "/.Trash");
    check(cleaned.empty(), cleaned);
    check(contents(original) == before, "the restored folder lost bytes");

    // every row the scan stored is still there, in a sound file
    auto now = findings_json("tree");
    const std::vector<json> now_events = job_events("tree");
    runtime::testing::reset_engine_for_tests();
    check(raw_text(db, "PRAGMA integrity_check") == "ok", "integrity_check: " + raw_text(db, "PRAGMA integrity_check"));
    if (!check(initialize(db).has_value(), "second initialize")) return failures;
    auto again = findings_json("tree");
    check(now && again && *again == *now, "the stopped scan's findings changed after reopening");
    check(job_events("tree") == now_events, "the stopped scan's events changed after reopening");
    runtime::testing::reset_engine_for_tests();
    return failures;
}

TEST_F(ReserveScan, OnASmallVolumeTheScanStopsAtTheReserveAndWhatItFoundIsCleanedAndRestored) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "volume");
    const std::string answer = test_support::run_in_child([&] { return scan_on_a_small_volume(dir / "volume"); });
    if (answer == "<no mount namespace>" || answer == "<no tmpfs>") GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
}

// A folder of 10,000 files scanned to its end with 200 MB free and the
// reserve at its default: the user the reserve exists for can still scan.
std::string ten_thousand_files_in_200_mb(const std::string& mount_point) {
    if (auto no = small_volume(mount_point, "600m"); !no.empty()) return no;
    const std::string home = mount_point + "/home", db = mount_point + "/db/engine.sqlite";
    make_files(home + "/folder", 10'000);
    runtime::testing::reset_engine_for_tests();
    if (!initialize(db) || !configure_worker(TARNWELL_OV_WORKER, home)) return "no engine";
    // another program's file takes the rest, down to 200 MB
    const std::uint64_t room = 200'000'000;
    if (free_bytes(mount_point) < room) return "the volume is too small";
    {
        std::ofstream filler(mount_point + "/filler", std::ios::binary);
        const std::string chunk(1 << 20, 'f');
        for (std::uint64_t left = free_bytes(mount_point) - room; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
            filler.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!filler.flush()) return "no filler";
    }
    const std::uint64_t at_start = free_bytes(mount_point);
    const auto ended = scan("folder", home + "/folder");
    const std::vector<json> all = job_events("folder");
    runtime::testing::reset_engine_for_tests();
    const std::string figures = " (reserve " + std::to_string(disk_reserve_bytes()) + " bytes, " +
                                std::to_string(at_start) + " free at the start, " +
                                std::to_string(free_bytes(mount_point)) + " at the end)";
    if (ended != JobStatus::Completed) return "the scan did not complete" + figures;
    const auto reasons = skipped_reasons(all);
    if (!reasons.empty()) return "it stopped: " + reasons.front() + figures;
    for (const json& e : all)
        if (e.value("type", "") == "finished") return e["summary"].value("files", 0) == 10'000 ? "" : e.dump();
    return "no summary" + figures;
}

TEST_F(ReserveScan, TenThousandFilesAreScannedToTheirEndWith200MbFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "volume");
    const std::string answer =
        test_support::run_in_child([&] { return ten_thousand_files_in_200_mb(dir / "volume"); });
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
        EXPECT_TRUE(is_reserve_sentence(staged.error(), "photo scan", false)) << staged.error();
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
