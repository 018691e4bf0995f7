// The willMove approval: on a folder of 100,000 files against one snapshot of
// that folder, on a duplicate pair against hashing the pair with the scanner,
// and on a small file, where the whole call is the time it holds the engine
// lock (as is an after-phase observation); the plan's check of a handed
// entry; and the didMove reports of a whole plan of 1,000 to 100,000 moved
// files, each call its lock hold.
// OV_BENCH_DIR names the folder the files and the store go in (/tmp when
// unset): a tmpfs there leaves out the store's syncs.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/owners.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/hash.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace rt = ov_ffi::runtime;
namespace stdfs = std::filesystem;

// Unwraps the result with no error branch, so the path must exist and be readable when this is
// called; callers write the file or create the folder first.
json identity_of(const std::string& path) { return ov_json::to_value(ov_scan::read_identity(path).value()).value(); }

// The finding the scan records for a file or a folder.
json finding(const std::string& path) {
    // Ancestors are listed nearest first: for a file in root()/d3 the list starts with d3, then
    // root(), and climbs until lexical_parent has no more to give.
    json parents = json::array();
    for (auto p = ov_base::paths::lexical_parent(path); p; p = ov_base::paths::lexical_parent(*p))
        parents.push_back(json{{"path", std::string(*p)}, {"identity", identity_of(std::string(*p))}});
    // The snapshot is taken here, at setup, so whatever the finding describes must be completely
    // written before finding() is called. Its byte count also fills the "bytes" field below.
    const auto snapshot = ov_scan::snapshot_path(path, ov_scan::Cancellation{}).value();
    return json{{"id", ov_ffi::worker_events::path_id(path)},
                {"path", path},
                {"title", "t"},
                {"category", "Personal files"},
                {"reason", "r"},
                {"tier", "review"},
                {"action", "trash"},
                {"bytes", snapshot.bytes},
                {"bytesKnown", true},
                {"identity", identity_of(path)},
                {"snapshot", ov_json::to_value(snapshot).value()},
                {"parents", parents}};
}

// O_EXCL makes an existing path an error, so callers need a fresh name per file. A short write
// counts as failure, not as something to resume.
bool write_file(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close() comes first in the condition so that the descriptor is released even when the write
    // failed; testing ok first would skip it.
    return ::close(fd) == 0 && ok;
}

// An engine on a fresh folder with a completed scan; plans what it is given.
class Bench {
public:
    // The engine slot is shared by the whole process, so an engine left by an earlier benchmark is
    // dropped before a new one is installed. The history folder has to exist by then, since the
    // database file is placed in it.
    Bench() {
        stdfs::create_directories(home() + "/.Trash");
        stdfs::create_directories(base_ + "/history");
        stdfs::create_directories(root());
        rt::testing::reset_engine_for_tests();
        ready_ = ov_ffi::runtime::testing::install_engine_for_tests(base_ + "/history/engine.sqlite").has_value();
        // The slot's engine is dereferenced only after a successful install. Setting home here
        // points the engine at the temporary home instead of the user's own.
        if (ready_) rt::engine_slot().engine->home = home();
    }
    // A destructor body runs before the members are destroyed, so the engine is let go while dir_
    // still holds the folder its database lives in.
    ~Bench() { rt::testing::reset_engine_for_tests(); }
    bool ready() const { return ready_; }
    std::string root() const { return base_ + "/V"; }
    std::string home() const { return base_ + "/home"; }
    // Valid only while ready() is true and this Bench lives: it dereferences the engine in the
    // shared slot, and the destructor resets that engine.
    const ov_store::Store& store() const { return rt::engine_slot().engine->store; }

    // Records the findings (and extra ones, such as a duplicate group) in a
    // completed scan and plans the first `selected` of them: the entry ids.
    std::vector<std::string> plan(const std::vector<json>& findings, std::size_t selected,
                                  const std::vector<json>& extra = {}) {
        std::vector<std::string> ids;
        for (const json& e : plan_entries(findings, selected, extra)) ids.push_back(e["id"]);
        return ids;
    }
    // The same, the plan's entries as the plan hands them.
    std::vector<json> plan_entries(const std::vector<json>& findings, std::size_t selected,
                                   const std::vector<json>& extra = {}) {
        // The job id is the fixed "scan", and the benchmarks plan once per Bench. A refusal at any
        // store step gives an empty list, which callers treat as a refused plan.
        if (!store().create_job("scan", "filesystem") ||
            !store().transition_job("scan", ov_store::JobStatus::Running, false))
            return {};
        std::vector<ov_store::FindingWrite> writes;
        for (const json& f : findings) writes.emplace_back(f["id"].get<std::string>(), f);
        // Extras go into the same batch as the findings, so a duplicate group and its members
        // belong to one scan, but their ids are not added to the selection below.
        for (const json& f : extra) writes.emplace_back(f["id"].get<std::string>(), f);
        // The scan is moved to Completed before anything is planned from it; the batch has to be
        // recorded while the job is still running.
        if (!store().record_batch("scan", {{"type", "batch"}}, writes, std::nullopt) ||
            !store().transition_job("scan", ov_store::JobStatus::Completed, false))
            return {};
        std::vector<std::string> ids;
        // Precondition: selected is at most findings.size(), as the index is not checked. The
        // order of findings therefore decides what is planned; with 1, only findings[0] is.
        for (std::size_t i = 0; i < selected; ++i) ids.push_back(findings[i]["id"]);
        // The only root handed to the planner is root(), which is why the benchmarks create their
        // files beneath it.
        const std::vector<std::string> roots{root()};
        const std::optional<std::string> home_opt(home()), history(base_ + "/history");
        const std::set<std::string> owners;
        auto planned =
            ov_ffi::cleanup::prepare_file_cleanup(store(), "scan", ids, true, {roots, home_opt, history, owners});
        if (!planned) return {};
        return (*planned)["entries"].get<std::vector<json>>();
    }

private:
    // Static because it runs inside dir_'s initializer, before the object is fully built. An
    // OV_BENCH_DIR that is set but empty counts as unset.
    static std::string parent() {
        const char* dir = std::getenv("OV_BENCH_DIR");
        return dir && *dir ? std::string(dir) : std::string("/tmp");
    }
    // Declaration order matters: members are initialized top to bottom, so dir_ must stand before
    // base_, which reads its path, and both are ready when the constructor body builds folders
    // from them.
    test_support::TempDir dir_{"ovmb", parent()};
    std::string base_ = dir_.path();
    bool ready_ = false;
};

// One timed step is two engine calls: the running owners are reported anew, then the approval is
// asked for. Both are part of the measured time. An error from either marks the benchmark as
// skipped with that message.
void will_move(benchmark::State& state, const std::string& entry) {
    if (!rt::submit_running_owners(json::array({"Finder"}))) return state.SkipWithError("observation refused");
    if (auto r = rt::submit_cleanup_status(entry, "willMove"); !r) return state.SkipWithError(r.error().c_str());
}

constexpr int kFolderFiles = 100'000;

// Spreads the files over 100 subfolders of 1,000, so names run from d0/f0 to d99/f999, one byte
// each. An empty string tells the caller that a file could not be written.
std::string make_big_folder(const Bench& b) {
    const std::string folder = b.root() + "/big";
    for (int d = 0; d < 100; ++d) {
        const std::string sub = folder + "/d" + std::to_string(d);
        stdfs::create_directories(sub);
        for (int i = 0; i < kFolderFiles / 100; ++i)
            if (!write_file(sub + "/f" + std::to_string(i), "x")) return {};
    }
    return folder;
}

void BM_WillMoveFolderOf100kFiles(benchmark::State& state) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    const std::string folder = make_big_folder(b);
    if (folder.empty()) return state.SkipWithError("cannot write the folder");
    // The folder must be full before this line, because finding() snapshots it. The planned entry
    // then stands for the whole tree, not for single files.
    const auto entries = b.plan({finding(folder)}, 1);
    if (entries.empty()) return state.SkipWithError("plan refused");
    // Nothing is moved between iterations, so the one entry can be approved again and again
    // against an unchanged tree. Building the tree and the plan stays outside the timing.
    for (auto _ : state) will_move(state, entries[0]);
}

// The yardstick for the folder approval: the same tree is built, but no plan is made, and the loop
// holds only the scanner's walk with no engine call around it.
void BM_SnapshotFolderOf100kFiles(benchmark::State& state) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    const std::string folder = make_big_folder(b);
    if (folder.empty()) return state.SkipWithError("cannot write the folder");
    const ov_scan::Cancellation cancel{};
    for (auto _ : state) {
        auto s = ov_scan::snapshot_path_with_policy(folder, cancel, b.home(), std::nullopt, {});
        if (!s) return state.SkipWithError("snapshot failed");
        // Consumes the result so that the optimizer cannot discard it as unused.
        benchmark::DoNotOptimize(s->fingerprint);
    }
}

// 256 shifted left by 20 is 268,435,456 bytes per file. The std::size_t operand keeps the later
// product with the iteration count in a wide type.
constexpr std::size_t kDuplicateBytes = std::size_t{256} << 20;

// Two identical files and their scanned duplicate group.
struct Pair {
    std::vector<json> findings;
    json group;
    // Kept in the same order as findings: index 0 is copy-a.bin in both, index 1 is copy-b.bin. An
    // empty findings list marks a pair that could not be written.
    std::vector<ov_scan::ScanFile> members;
};

// A member of a duplicate group as the scan records it, and the group.
json copy_finding(const std::string& path, const std::string& digest) {
    json f = finding(path);
    // The same digest goes into the group's id in group_finding(), so the two must be built from
    // one value for a copy to lead to its group.
    f["duplicateGroup"] = digest;
    f["category"] = "Exact duplicates";
    return f;
}

json group_finding(const std::vector<ov_scan::ScanFile>& members, const std::string& digest) {
    // Shares the findings' store format but is not something to clean: it is flagged internal, its
    // action is "none", and callers pass it as an extra so that it is not selected.
    return json{{"id", "duplicate-" + digest},
                {"internal", true},
                {"members", ov_json::to_value(members).value()},
                {"digest", digest},
                {"action", "none"}};
}

Pair make_pair(const Bench& b) {
    const std::string data(kDuplicateBytes, 'd');
    Pair p;
    for (const char* name : {"copy-a.bin", "copy-b.bin"}) {
        const std::string path = b.root() + "/" + name;
        if (!write_file(path, data)) return {};
        // The identity is read after write_file() has closed the file, so it describes the
        // finished contents and not a file still growing.
        p.members.push_back({path, ov_scan::read_identity(path).value()});
    }
    // Hashing needs the complete member list, so this waits until both files exist. The digest it
    // returns is then shared by both findings and the group.
    const std::string digest = ov_scan::revalidate_duplicate_group(p.members, p.members[1].path, {}).value();
    for (const auto& m : p.members) p.findings.push_back(copy_finding(m.path, digest));
    p.group = group_finding(p.members, digest);
    return p;
}

void BM_WillMoveDuplicate256MiB(benchmark::State& state) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    const Pair pair = make_pair(b);
    if (pair.findings.empty()) return state.SkipWithError("cannot write the pair");
    // Selecting 1 plans copy-a.bin alone. copy-b.bin is recorded in the scan but left out of the
    // plan, so one copy of the pair remains.
    const auto entries = b.plan(pair.findings, 1, {pair.group});
    if (entries.empty()) return state.SkipWithError("plan refused");
    for (auto _ : state) will_move(state, entries[0]);
    // Counts both files, 536,870,912 bytes per iteration, just as the hashing benchmark does, so
    // the two throughput figures can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kDuplicateBytes));
}

void BM_HashDuplicatePair256MiB(benchmark::State& state) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    const Pair pair = make_pair(b);
    if (pair.findings.empty()) return state.SkipWithError("cannot write the pair");
    // make_pair() has already hashed the pair once during setup, so the loop repeats a read and
    // does not time the first one.
    for (auto _ : state) {
        auto digest = ov_scan::revalidate_duplicate_group(pair.members, pair.members[1].path, {});
        if (!digest) return state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(*digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kDuplicateBytes));
}

// The findings of 1,000 small files in ten folders; none when one cannot be written.
std::vector<json> small_files(const Bench& b) {
    std::vector<json> findings;
    for (int i = 0; i < 1000; ++i) {
        // The remainder picks the folder while the full index names the file: file 237 becomes
        // d7/f237, so names stay unique and each folder gets 100 files.
        const std::string folder = b.root() + "/d" + std::to_string(i % 10);
        stdfs::create_directories(folder);
        const std::string path = folder + "/f" + std::to_string(i);
        if (!write_file(path, "small file")) return {};
        findings.push_back(finding(path));
    }
    return findings;
}

// A small file among 1,000 planned ones: every phase call holds the lock
// from its start to its answer.
void small_file_phase(benchmark::State& state, const char* phase) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    const std::vector<json> findings = small_files(b);
    if (findings.empty()) return state.SkipWithError("cannot write a file");
    // Plans the complete set, so a phase call on one entry is measured against a store that holds
    // 1,000 of them.
    const auto entries = b.plan(findings, findings.size());
    if (entries.empty()) return state.SkipWithError("plan refused");
    std::size_t i = 0;
    for (auto _ : state) {
        // Walks through the entries in turn and wraps, so iteration 1,000 is back at entry 0. The
        // empty check above keeps the remainder from dividing by zero.
        const std::string& entry = entries[i++ % entries.size()];
        // Wrapped in a string_view to compare the text; comparing two char pointers would compare
        // addresses.
        if (std::string_view(phase) == "willMove") {
            will_move(state, entry);
        } else if (auto r = rt::submit_cleanup_status(entry, phase); r || r.error() != rt::kUnknownPhase) {
            // For a phase other than willMove the one accepted answer is the kUnknownPhase error;
            // a success is as unexpected as a different error. The || stops at a success, so
            // error() is read only when there is one.
            return state.SkipWithError("unexpected answer");
        }
    }
}

void BM_LockHoldWillMoveSmallFile(benchmark::State& state) { small_file_phase(state, "willMove"); }

// The plan's check of each entry the native side hands back, as the plan
// handed it (members of other names included): the value in process, or the
// text the entry point reads. Small files, or one copy of each of 1,000
// duplicate pairs, whose entries carry the group's proof.
void validate_entries(benchmark::State& state, bool duplicates, bool text) {
    Bench b;
    if (!b.ready()) return state.SkipWithError("engine setup failed");
    std::vector<json> findings, extra;
    if (duplicates) {
        for (int i = 0; i < 1000; ++i) {
            const std::string folder = b.root() + "/g" + std::to_string(i % 10);
            stdfs::create_directories(folder);
            std::vector<ov_scan::ScanFile> members;
            for (const char* copy : {"-a", "-b"}) {
                const std::string path = folder + "/f" + std::to_string(i) + copy;
                // The trailing index keeps pairs apart where the letter repeats: pairs 3 and 29
                // both fill with 'd', but end in 3 and 29. Without it they would share a digest
                // and therefore a group id. Within a pair the contents are identical.
                if (!write_file(path, std::string(4096, static_cast<char>('a' + i % 26)) + std::to_string(i)))
                    return state.SkipWithError("cannot write a file");
                members.push_back({path, ov_scan::read_identity(path).value()});
            }
            const std::string digest = ov_scan::revalidate_duplicate_group(members, members[1].path, {}).value();
            findings.push_back(copy_finding(members[0].path, digest));
            extra.push_back(copy_finding(members[1].path, digest));  // the keeper, not planned
            // The group travels with its pair as an extra, which leaves findings with one planned
            // copy per pair and keeps the size comparison below exact.
            extra.push_back(group_finding(members, digest));
        }
    } else {
        findings = small_files(b);
        if (findings.empty()) return state.SkipWithError("cannot write a file");
    }
    const std::vector<json> entries = b.plan_entries(findings, findings.size(), extra);
    // Stricter than an empty check: a plan that dropped even one finding would change the mix
    // being measured, so it counts as refused.
    if (entries.size() != findings.size()) return state.SkipWithError("plan refused");
    std::vector<std::string> texts;
    // The entries are serialized before the loop, so the text variant times reading and checking
    // the text but not producing it.
    for (const json& e : entries) texts.push_back(e.dump());
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % entries.size();
        auto r = text ? rt::validate_cleanup_plan_json(texts[k]) : rt::validate_cleanup_plan(entries[k]);
        if (!r) return state.SkipWithError(r.error().c_str());
    }
}

void BM_ValidateSmallFileEntry(benchmark::State& state) { validate_entries(state, false, false); }
void BM_ValidateSmallFileEntryText(benchmark::State& state) { validate_entries(state, false, true); }
void BM_ValidateDuplicateEntry(benchmark::State& state) { validate_entries(state, true, false); }
void BM_ValidateDuplicateEntryText(benchmark::State& state) { validate_entries(state, true, true); }

// Counts only processor time spent by the calling thread, so waiting is left out. One second and
// 500,000 nanoseconds give 1000.5.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A planned cleanup of `range(0)` small files, each moved to the Trash and
// then reported with didMove; the last report ends the job. The time is the
// sum of the reports, each of which holds the engine lock for its whole call.
void BM_WholePlanDidMove(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // These live outside the loop because the counters are filled after it, when the Bench and its
    // store are gone.
    double total_ms = 0, slowest_ms = 0, finishing_ms = 0, plan_ms = 0, slowest_cpu_ms = 0, finishing_cpu_ms = 0;
    std::vector<double> calls;
    for (auto _ : state) {
        // Built inside the loop because an iteration uses up its files and its job: after the
        // moves nothing is left to report again.
        Bench b;
        if (!b.ready()) return state.SkipWithError("engine setup failed");
        const std::string trash = b.home() + "/.Trash";
        const ov_store::Store& store = b.store();
        // Writes the cleanup job and its entries straight to the store instead of going through
        // Bench::plan(), so no scan is recorded here.
        if (!store.create_job("cleanup-1", "cleanup") ||
            !store.transition_job("cleanup-1", ov_store::JobStatus::Running, false))
            return state.SkipWithError("job refused");
        std::vector<ov_store::CleanupEntry> entries(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string folder = b.root() + "/d" + std::to_string(i / 1000);
            // A new folder starts every 1,000 files: file 2,500 lands in d2, which was created
            // when i was 2,000.
            if (i % 1000 == 0) stdfs::create_directories(folder);
            ov_store::CleanupEntry& e = entries[i];
            e.id = "cleanup-1:" + std::to_string(i);
            e.job_id = "cleanup-1";
            e.original = folder + "/f" + std::to_string(i);
            e.trash = trash + "/orvane-" + std::to_string(i) + "-f";
            if (!write_file(e.original, "small file")) return state.SkipWithError("cannot write a file");
            // Must come after the write and before the rename, since it records the state of the
            // file at its original place.
            auto snapshot = ov_scan::snapshot_path(e.original, ov_scan::Cancellation{});
            if (!snapshot) return state.SkipWithError("snapshot failed");
            e.expected = ov_ffi::cleanup::store_snapshot(*snapshot);
        }
        const auto planning = std::chrono::steady_clock::now();
        if (!store.prepare_cleanup("cleanup-1", entries, true)) return state.SkipWithError("plan refused");
        plan_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - planning).count();
        for (const ov_store::CleanupEntry& e : entries) {
            std::error_code moved;
            // Runs before either clock starts, so the move is not part of the report's time. Both
            // paths lie under the same temporary folder, and the error_code form reports failure
            // without throwing.
            stdfs::rename(e.original, e.trash, moved);
            if (moved) return state.SkipWithError("move failed");
            // The CPU clock is read outside the wall clock's window on both sides, so its own cost
            // does not inflate the wall time; the CPU figure includes the steady clock reads
            // instead.
            const double cpu_start = thread_cpu_ms();
            const auto start = std::chrono::steady_clock::now();
            auto r = rt::submit_cleanup_status(e.id, "didMove");
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            const double cpu_ms = thread_cpu_ms() - cpu_start;
            slowest_cpu_ms = std::max(slowest_cpu_ms, cpu_ms);
            finishing_cpu_ms = cpu_ms;
            if (!r) return state.SkipWithError(r.error().c_str());
            total_ms += ms;
            calls.push_back(ms);
            slowest_ms = std::max(slowest_ms, ms);
            // Overwritten on every pass, so after the loop it holds the last report, the one that
            // ends the job.
            finishing_ms = ms;
        }
        // Confirms that the last report really completed the job; otherwise the finishing figures
        // would describe an ordinary call.
        if (store.job("cleanup-1")->status != ov_store::JobStatus::Completed)
            return state.SkipWithError("job did not finish");
        // Manual time is given in seconds, hence the division. Only the summed reports count, not
        // file creation, planning or renames.
        state.SetIterationTime(total_ms / 1000);
    }
    // Milliseconds become microseconds per call: 500 ms over 1,000 files gives 500. Dividing by
    // count alone is right because the benchmark is registered for a single iteration.
    state.counters["mean_call_us"] = total_ms * 1000 / static_cast<double>(count);
    state.counters["slowest_call_ms"] = slowest_ms;
    state.counters["finishing_call_ms"] = finishing_ms;
    // the same calls in this thread's CPU time, which a busy machine does not stretch
    state.counters["slowest_call_cpu_ms"] = slowest_cpu_ms;
    state.counters["finishing_call_cpu_ms"] = finishing_cpu_ms;
    std::sort(calls.begin(), calls.end());
    // Needs the sorted list. With 10,000 calls the index is 9,990, leaving nine calls above it;
    // with 1,000 it is 999, so the figure equals the slowest call.
    if (!calls.empty()) state.counters["p999_call_ms"] = calls[calls.size() * 999 / 1000];
    state.counters["storing_plan_ms"] = plan_ms;  // the store's prepare_cleanup, outside the timing
}
// An unknown phase runs the after-phase checks (ancestors, both presences)
// without the store's write.
void BM_LockHoldObservationSmallFile(benchmark::State& state) { small_file_phase(state, "observe"); }

}  // namespace

// The library may call the function again with more iterations until two seconds are reached, and
// each such call builds its files anew, so the run takes much longer than the timed part.
BENCHMARK(BM_WillMoveFolderOf100kFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SnapshotFolderOf100kFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WillMoveDuplicate256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HashDuplicatePair256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LockHoldWillMoveSmallFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LockHoldObservationSmallFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateSmallFileEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateSmallFileEntryText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateDuplicateEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateDuplicateEntryText)->Unit(benchmark::kMicrosecond);
// One iteration per size keeps the mean's divisor correct and avoids repeating the costly setup.
// UseManualTime makes the library take the value from SetIterationTime instead of timing the loop
// itself.
BENCHMARK(BM_WholePlanDidMove)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
