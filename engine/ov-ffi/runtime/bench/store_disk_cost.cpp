// What one engine scan costs the disk: the database file's size and the
// bytes this process wrote to storage (/proc/self/io), with the scan's wall
// and CPU time (this process and the worker it reaped), then a cleanup of the
// scan's duplicate copies (its preparation, timed, and its completion, each
// copy moved into the Trash with its receipts) and its full restore. For
// the scan and each later step: the largest the database and its journal
// were together over their size when the step began (what the step needs
// free), and the bytes handed to them; for the scan also the largest one
// transaction grew them (a batch) and its last transaction (its end).
// With PAGE_SIZE the database file is made with that page size before the
// engine opens it, as a file an earlier build left would be.
// bench/store_disk_cost.sh runs it against an earlier build and reports the
// share of each table and index.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/move_driver.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/job.hpp"
#include "scan_to_end.hpp"
#include "size_tracking_vfs.hpp"
#include "test_support/files.hpp"

using namespace ov_ffi::runtime;

namespace {

using Clock = std::chrono::steady_clock;

// An empty database file with `page_size` pages and no schema.
bool make_database(const std::string& path, int page_size) {
    sqlite3* db = nullptr;
    const std::string sql = "PRAGMA page_size=" + std::to_string(page_size) +
                            "; CREATE TABLE page_size_probe(x); DROP TABLE page_size_probe;";
    const bool made = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return made;
}

// The page size written in the file's header (bytes 16 and 17; 1 is 65536).
long page_size_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[18] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    const long size = header[16] << 8 | header[17];
    return size == 1 ? 65536 : size;
}

// CPU seconds of this process and of the children it has reaped.
double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

using ov_bench::SizeTrackingVfs;

// "<step>_peak_growth_bytes=... <step>_vfs_write_bytes=..." for the stretch
// since the last mark, and a new mark; the stretch joins `done`.
std::string step_figures(const char* step, std::vector<SizeTrackingVfs::Stretch>& done) {
    const SizeTrackingVfs::Stretch s = SizeTrackingVfs::stretch();
    done.push_back(s);
    std::string text;
    const auto add = [&](const char* key, long long value) {
        text += std::string(" ") + step + "_" + key + "=" + std::to_string(value);
    };
    add("peak_growth_bytes", s.peak - s.start);
    add("growth_bytes", s.end - s.start);
    add("journal_peak_bytes", s.journal);
    add("vfs_write_bytes", s.written);
    add("transaction_peak_bytes", s.transaction_peak);
    add("last_transaction_bytes", s.last_transaction);
    add("previous_transaction_bytes", s.previous_transaction);
    add("cold_peak_growth_bytes", s.cold_peak);
    add("transaction_cold_peak_bytes", s.transaction_cold_peak);
    SizeTrackingVfs::mark();
    return text;
}

// Moves the first `count` entries of `plan` (into the Trash, or back with
// `restore`) as the native executor does; the first refusal's text, empty
// when all went.
std::string drive_all(const nlohmann::json& plan, bool restore, std::size_t count) {
    for (const auto& entry : plan["entries"]) {
        if (count-- == 0) break;
        const auto moved = ov_ffi::testing::drive(entry, restore);
        if (moved.step != ov_ffi::testing::DriveResult::Renamed || !moved.answer)
            return entry.value("id", "") + ": " + (moved.answer ? "rename failed" : moved.answer.error());
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 8) {
        std::fprintf(stderr, "usage: %s DATABASE WORKER HOME ROOT [PAGE_SIZE [CLEANUP_ENTRIES [MOVED]]]\n", argv[0]);
        return 2;
    }
    const std::string database = argv[1];
    const int page_size = argc > 5 ? std::atoi(argv[5]) : 0;
    const std::size_t cleanup_entries = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 20'000;
    // how many of them are moved and restored
    const std::size_t moved = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : cleanup_entries;
    if (page_size > 0 && !make_database(database, page_size)) return fail("cannot make the database file");
    SizeTrackingVfs::install_as_default();
    if (auto r = testing::install_engine_for_tests(database); !r) return fail(r.error());
    if (auto r = configure_worker(argv[2], argv[3]); !r) return fail(r.error());

    const long long written_before = test_support::process_io("write_bytes");
    SizeTrackingVfs::mark();
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    const std::string job = "disk-cost";
    auto ended = ov_bench::scan_to_end(job, argv[4]);
    if (!ended) return fail(ended.error());
    const std::string status = *ended;
    const double scan_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double scan_cpu_seconds = cpu_seconds() - cpu_before;
    const long long scan_written = test_support::process_io("write_bytes") - written_before;
    std::error_code ec;
    const auto scan_bytes = std::filesystem::file_size(database, ec);
    std::vector<SizeTrackingVfs::Stretch> scan_stretch, after_scan;
    std::string steps = step_figures("scan", scan_stretch);

    // what a user may send to the Trash from such a scan: every copy of a
    // duplicate group but its first, up to the count asked for
    auto listed = findings_json(job);
    if (!listed) return fail(listed.error());
    nlohmann::json ids = nlohmann::json::array();
    std::set<std::string> kept;
    for (const auto& f : nlohmann::json::parse(*listed)) {
        if (ids.size() == cleanup_entries) break;
        if (f.value("action", "") != "trash" || !f.contains("duplicateGroup")) continue;
        if (kept.insert(f["duplicateGroup"].get<std::string>()).second) continue;
        ids.push_back(f["id"]);
    }
    listed->clear();
    if (auto r = submit_running_owners(nlohmann::json::array({"Finder"})); !r) return fail(r.error());
    SizeTrackingVfs::mark();
    const long long cleanup_written_before = test_support::process_io("write_bytes");
    const auto cleanup_start = Clock::now();
    auto plan = prepare_cleanup_json(job, ids.dump(), true);
    const double cleanup_seconds = std::chrono::duration<double>(Clock::now() - cleanup_start).count();
    if (!plan) return fail(plan.error());
    const long long cleanup_written = test_support::process_io("write_bytes") - cleanup_written_before;
    const nlohmann::json cleanup = nlohmann::json::parse(*plan);
    plan->clear();
    const std::size_t planned = cleanup["entries"].size();
    steps += step_figures("cleanup", after_scan);

    // the cleanup's completion and its full restore, each in its own stretch,
    // then the four together (what a user below the reserve goes through)
    std::size_t restored = 0;
    if (moved > 0) {
        long long io = test_support::process_io("write_bytes");
        const auto io_step = [&](const char* step) {
            const long long now = test_support::process_io("write_bytes");
            const std::string text = std::string(" ") + step + "_io_write_bytes=" + std::to_string(now - io);
            io = now;
            return text;
        };
        if (const std::string refused = drive_all(cleanup, false, moved); !refused.empty())
            return fail("cleanup: " + refused);
        steps += io_step("receipts") + step_figures("receipts", after_scan);
        auto restore_text = prepare_restore_json(cleanup["cleanupJobId"].get<std::string>());
        if (!restore_text) return fail("restore: " + restore_text.error());
        const nlohmann::json restore = nlohmann::json::parse(*restore_text);
        restore_text->clear();
        steps += io_step("restore_plan") + step_figures("restore_plan", after_scan);
        if (const std::string refused = drive_all(restore, true, moved); !refused.empty())
            return fail("restore: " + refused);
        steps += io_step("restore") + step_figures("restore", after_scan);
        restored = std::min(moved, restore["entries"].size());
    }
    // the steps follow one another: their largest total over the first's start
    std::int64_t peak = 0, cold = 0;
    for (const auto& step : after_scan) {
        peak = std::max(peak, step.peak);
        cold = std::max(cold, step.start_database - after_scan.front().start_database + step.cold_peak);
    }
    steps += " cleanup_to_restore_peak_growth_bytes=" + std::to_string(peak - after_scan.front().start) +
             " cleanup_to_restore_cold_peak_growth_bytes=" + std::to_string(cold);

    std::printf(
        "store_disk_cost status=%s page_size=%ld scan_seconds=%.3f scan_cpu_seconds=%.3f scan_write_bytes=%lld "
        "store_bytes=%llu cleanup_entries=%zu cleanup_seconds=%.3f cleanup_write_bytes=%lld restored_entries=%zu "
        "final_store_bytes=%llu%s\n",
        status.c_str(), page_size_of(database), scan_seconds, scan_cpu_seconds, scan_written,
        static_cast<unsigned long long>(ec ? 0 : scan_bytes), planned, cleanup_seconds, cleanup_written, restored,
        static_cast<unsigned long long>(std::filesystem::file_size(database, ec)), steps.c_str());
    return status == "completed" ? 0 : 1;
}
