// A cleanup of every exact-duplicate copy of a scanned tree, moved one by one
// as the native side moves it (running owners, the plan entry's text proved,
// willMove, the keeper rechecked and the no-replace rename from "/", didMove),
// then its restore plan and every copy moved back; each phase in seconds.
// Then, in the same process and on the same files, the floor of the same
// moves out and back: each rename with one fsync of its destination folder,
// and each rename with one durable SQLite receipt in a database opened as the
// store opens its own. bench/cleanup_road.sh makes the tree and the table.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_driver.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/testing.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/fs.hpp"
#include "scan_to_end.hpp"

using namespace ov_ffi::runtime;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds spent in each step of the moves, summed over the entries.
struct Steps {
    double owners = 0, validate = 0, will = 0, rename = 0, did = 0;
    double total() const { return owners + validate + will + rename + did; }
};

template <class F>
auto timed(double& sum, F&& f) {
    const auto start = Clock::now();
    auto r = f();
    sum += since(start);
    return r;
}

// The first `count` entries of `plan` moved (or moved back with `restore`);
// the first refusal's text, empty when all went.
std::string move_all(const json& plan, bool restore, std::size_t count, Steps& steps) {
    for (const json& value : plan["entries"]) {
        if (count-- == 0) break;
        auto entry = ov_store::CleanupEntry::deserialize(value);
        if (!entry) return entry.error();
        const auto refused = [&](const std::string& text) { return entry->id + ": " + text; };
        if (!restore) {
            auto pushed = timed(steps.owners, [] { return submit_running_owners(json::array({"Finder"})); });
            if (!pushed) return refused(pushed.error());
        }
        auto valid = timed(steps.validate, [&] { return validate_cleanup_plan_json(value.dump()); });
        if (!valid) return refused(valid.error());
        auto approved =
            timed(steps.will, [&] { return submit_cleanup_status(entry->id, restore ? "willRestore" : "willMove"); });
        if (!approved) return refused(approved.error());
        auto moved = timed(steps.rename, [&] {
            platform::trash::Result<void> r =
                restore ? platform::trash::Result<void>{} : ov_ffi::testing::recheck_keepers(*entry);
            if (r) r = platform::trash::planned_rename(ov_ffi::testing::planned_move(*entry, restore));
            return r;
        });
        if (!moved) return refused("rename failed");
        auto done =
            timed(steps.did, [&] { return submit_cleanup_status(entry->id, restore ? "didRestore" : "didMove"); });
        if (!done) return refused(done.error());
    }
    return {};
}

// A folder held open for the floor's renames.
struct Folders {
    std::map<std::string, platform::fs::UniqueFd> open;
    int at(const std::string& path) {
        auto it = open.find(path);
        if (it == open.end()) {
            auto fd = platform::fs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (!fd) return -1;
            it = open.emplace(path, std::move(*fd)).first;
        }
        return it->second.get();
    }
};

// The database of the floor's receipts, opened with the store's settings:
// one row per item, of the size of its stored entry.
struct Receipts {
    sqlite3* db = nullptr;
    sqlite3_stmt* update = nullptr;
    ~Receipts() {
        sqlite3_finalize(update);
        sqlite3_close(db);
    }
    bool open(const std::string& path, const std::vector<std::string>& texts) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
        const char* settings =
            "PRAGMA page_size=2048; PRAGMA foreign_keys=ON; PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=DELETE;"
            "PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8192;"
            "CREATE TABLE receipts(id INTEGER PRIMARY KEY, data TEXT NOT NULL);";
        if (sqlite3_exec(db, settings, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        sqlite3_stmt* insert = nullptr;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO receipts(id,data) VALUES (?1,?2)", -1, &insert, nullptr);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
            sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) return false;
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
        return sqlite3_prepare_v2(db, "UPDATE receipts SET data=?2 WHERE id=?1", -1, &update, nullptr) == SQLITE_OK;
    }
    // One transaction of its own, synced as the store syncs its receipts.
    bool write(std::size_t row, const std::string& text) {
        sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(row));
        sqlite3_bind_text(update, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        const bool done = sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
        return done;
    }
};

// Every original moved into `trash` and back by name, each move followed by
// one fsync of the folder it went into, or by one receipt; seconds.
double floor_moves(const std::vector<std::string>& originals, const std::string& trash, Receipts* receipts,
                   const std::vector<std::string>& texts, std::string& failure) {
    Folders folders;
    const int trash_fd = folders.at(trash);
    std::vector<std::pair<int, std::string>> places;
    for (const std::string& p : originals) {
        const auto parent = ov_base::paths::lexical_parent(p);
        places.emplace_back(parent ? folders.at(std::string(*parent)) : -1,
                            std::string(ov_base::paths::last_component(p)));
    }
    // a receipt that rewrites a row unchanged writes no page: out and back differ
    std::vector<std::string> trashed(texts);
    for (std::string& t : trashed)
        if (const auto at = t.find("\"pending_trash\""); at != std::string::npos)
            t.replace(at, 15, "\"trashed\"");
        else
            t += ' ';
    const auto start = Clock::now();
    for (int back = 0; back < 2; ++back)
        for (std::size_t i = 0; i < places.size(); ++i) {
            const auto& [dir, name] = places[i];
            const std::string parked = "floor-" + std::to_string(i);
            const int to = back ? dir : trash_fd;
            auto moved = back ? platform::fs::rename_no_replace(trash_fd, parked, dir, name)
                              : platform::fs::rename_no_replace(dir, name, trash_fd, parked);
            if (!moved) {
                failure = "floor rename of " + originals[i];
                return 0;
            }
            const bool durable =
                receipts ? receipts->write(i, back ? texts[i] : trashed[i]) : platform::fs::sync_fd(to).has_value();
            if (!durable) {
                failure = "floor receipt";
                return 0;
            }
        }
    return since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s DATABASE WORKER HOME ROOT [MOVED]\n", argv[0]);
        return 2;
    }
    const std::string database = argv[1], home = argv[3];
    // how many copies are moved and restored (all of them by default)
    const std::size_t moved = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : SIZE_MAX;
    if (auto r = testing::install_engine_for_tests(database); !r) return fail(r.error());
    if (auto r = configure_worker(argv[2], home); !r) return fail(r.error());

    const std::string job = "cleanup-road";
    auto start = Clock::now();
    auto ended = ov_bench::scan_to_end(job, argv[4]);
    if (!ended) return fail(ended.error());
    if (*ended != "completed") return fail("scan ended " + *ended);
    const double scan_seconds = since(start);

    // every copy of a duplicate group but its first
    auto listed = findings_json(job);
    if (!listed) return fail(listed.error());
    json ids = json::array();
    std::set<std::string> kept;
    for (const auto& f : json::parse(*listed)) {
        if (f.value("action", "") != "trash" || !f.contains("duplicateGroup")) continue;
        if (kept.insert(f["duplicateGroup"].get<std::string>()).second) continue;
        ids.push_back(f["id"]);
    }
    listed->clear();
    if (auto r = submit_running_owners(json::array({"Finder"})); !r) return fail(r.error());
    start = Clock::now();
    auto plan_text = prepare_cleanup_json(job, ids.dump(), true);
    const double plan_seconds = since(start);
    if (!plan_text) return fail(plan_text.error());
    const json plan = json::parse(*plan_text);
    plan_text->clear();
    const std::size_t copies = plan["entries"].size();
    const std::size_t count = std::min(moved, copies);

    Steps out, back;
    if (const std::string refused = move_all(plan, false, count, out); !refused.empty()) return fail(refused);
    double restore_plan_seconds = 0;
    if (count == copies) {
        start = Clock::now();
        auto restore_text = prepare_restore_json(plan["cleanupJobId"].get<std::string>());
        restore_plan_seconds = since(start);
        if (!restore_text) return fail("restore: " + restore_text.error());
        const json restore = json::parse(*restore_text);
        if (const std::string refused = move_all(restore, true, count, back); !refused.empty())
            return fail("restore " + refused);
    }

    // the floor on the same files, back in their places (or not yet moved)
    std::vector<std::string> originals, texts;
    for (std::size_t i = 0; i < count; ++i) {
        const json& e = plan["entries"][i];
        originals.push_back(e["original"].get<std::string>());
        texts.push_back(e.dump());
    }
    if (count < copies) {
        // the moved ones are in the Trash: the floor takes the copies not moved
        originals.clear();
        for (std::size_t i = count; i < copies && originals.size() < count; ++i)
            originals.push_back(plan["entries"][i]["original"].get<std::string>());
        texts.resize(originals.size());
    }
    std::string failure;
    const std::string parking = home + "/.Trash";
    const double floor_fsync = floor_moves(originals, parking, nullptr, texts, failure);
    if (!failure.empty()) return fail(failure);
    Receipts receipts;
    if (!receipts.open(database + "-floor", texts)) return fail("floor database");
    const double floor_receipt = floor_moves(originals, parking, &receipts, texts, failure);
    if (!failure.empty()) return fail(failure);

    std::printf(
        "cleanup_road copies=%zu moved=%zu scan_seconds=%.3f plan_seconds=%.3f moves_seconds=%.3f "
        "owners_seconds=%.3f validate_seconds=%.3f will_move_seconds=%.3f rename_seconds=%.3f did_move_seconds=%.3f "
        "restore_plan_seconds=%.3f restore_seconds=%.3f restore_validate_seconds=%.3f will_restore_seconds=%.3f "
        "restore_rename_seconds=%.3f did_restore_seconds=%.3f floor_moves=%zu floor_fsync_seconds=%.3f "
        "floor_receipt_seconds=%.3f\n",
        copies, count, scan_seconds, plan_seconds, out.total(), out.owners, out.validate, out.will, out.rename, out.did,
        restore_plan_seconds, back.total(), back.validate, back.will, back.rename, back.did, 2 * originals.size(),
        floor_fsync, floor_receipt);
    return 0;
}
