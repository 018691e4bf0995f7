// Benchmarks of the scanner.
//
// With a mode argument it runs one measured job for bench/scan_bench.sh and
// prints one line of "key=value" figures:
//   ov_scan_bench scan ROOT THREADS [--metadata-only] [--unlimited] [--groups FILE]
//   ov_scan_bench hash FILE
//   ov_scan_bench depth LEVELS [METADATA_BUDGET]
// Without one it runs the Google Benchmark micro-benchmarks below.

#include <ov_scan/hash.hpp>
#include <ov_scan/scan.hpp>
#include <ov_scan/snapshot.hpp>

#include <benchmark/benchmark.h>

#include "../tests/deep_chain.hpp"
#include "test_support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Linux gives this figure in KiB. It is the peak since the process started and never falls, so
// each measured job needs a process of its own.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns 2 for bad arguments and 1 for a failed scan; the line of figures is printed only on
// success.
int run_scan(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s scan ROOT THREADS [--metadata-only] [--unlimited] [--groups FILE]\n", argv[0]);
        return 2;
    }
    ov_scan::ScanRequest request;
    request.job_id = "bench";
    request.roots = {argv[2]};
    request.hash_concurrency = std::stoul(argv[3]);
    ov_scan::ScanOptions options;
    std::string groups_file;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--metadata-only") {
            // No file reaches this minimum, so nothing is left to hash and the run measures the
            // walk.
            request.minimum_bytes = std::numeric_limits<std::uint64_t>::max();
        } else if (arg == "--unlimited") {
            // The tree is larger than one scan may hold in production.
            options.limits.visited_pairs = std::numeric_limits<std::uint64_t>::max();
            options.limits.metadata_budget = std::numeric_limits<std::uint64_t>::max();
        } else if (arg == "--groups" && i + 1 < argc) {
            // Takes the next argument as well. A final `--groups` without a file fails the
            // condition above and is reported as unknown.
            groups_file = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    std::uint64_t events = 0, limit_events = 0;
    std::vector<std::vector<std::string>> groups;
    double walk_seconds = 0;
    // The callback runs inside the timed span, so whatever it does for an event counts in
    // `seconds`.
    const auto start = Clock::now();
    auto summary = ov_scan::scan(
        request, ov_scan::Cancellation{},
        [&](const ov_scan::ScanEvent& e) {
            ++events;
            if (auto* g = std::get_if<ov_scan::EventData::DuplicateGroup>(&e.data.value)) {
                std::vector<std::string> members;
                for (const auto& m : g->members) members.push_back(m.path);
                groups.push_back(std::move(members));
            } else if (auto* p = std::get_if<ov_scan::EventData::Phase>(&e.data.value)) {
                // The start of the "duplicates" phase marks the end of the walk, so seconds -
                // walk_seconds is the time spent on what follows. It stays 0 if that phase is
                // never announced.
                if (p->phase == "duplicates") walk_seconds = seconds_since(start);
            } else if (auto* s = std::get_if<ov_scan::EventData::Skipped>(&e.data.value)) {
                limit_events += s->reason == ov_scan::kLimitReason;
            }
        },
        options);
    // Taken before the groups are sorted and written, so that `--groups` adds no output time to
    // the figure.
    const double total = seconds_since(start);
    if (!summary) {
        std::fprintf(stderr, "scan failed: %s\n", summary.error().text().c_str());
        return 1;
    }
    if (!groups_file.empty()) {
        // Members first, then groups, because groups compare by their first member. {/d, /a} and
        // {/b, /c} become {/a, /d} and {/b, /c}; sorting only the outer list would put /b first.
        // Files from two runs can then be compared line by line.
        for (auto& g : groups) std::sort(g.begin(), g.end());
        std::sort(groups.begin(), groups.end());
        std::ofstream out(groups_file);
        for (const auto& g : groups) {
            for (std::size_t i = 0; i < g.size(); ++i) out << (i ? "\t" : "") << g[i];
            out << '\n';
        }
    }
    // Peak memory is read while this line is built, after the groups were sorted and written, so
    // it includes the list kept for them.
    std::printf(
        "seconds=%.3f walk_seconds=%.3f files=%llu directories=%llu skipped=%llu limit_events=%llu groups=%llu "
        "partial=%llu full=%llu bytes_read=%llu metadata_bytes=%llu events=%llu peak_rss_kib=%ld\n",
        total, walk_seconds, static_cast<unsigned long long>(summary->files),
        static_cast<unsigned long long>(summary->directories), static_cast<unsigned long long>(summary->skipped),
        static_cast<unsigned long long>(limit_events), static_cast<unsigned long long>(summary->duplicate_groups),
        static_cast<unsigned long long>(summary->partial_hashes), static_cast<unsigned long long>(summary->full_hashes),
        static_cast<unsigned long long>(summary->bytes_read), static_cast<unsigned long long>(summary->metadata_bytes),
        static_cast<unsigned long long>(events), peak_rss_kib());
    return 0;
}

// Hashes one file through hash_candidate, which takes a Candidate; the folder, identity and anchor
// that it needs are put together here by hand.
int run_hash(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s hash FILE\n", argv[0]);
        return 2;
    }
    const std::string path = argv[2];
    const auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        std::fprintf(stderr, "an absolute file path is required\n");
        return 2;
    }
    // "/a.bin" has its only slash at 0, where substr would give an empty parent, so the root is
    // named explicitly. "/d/a.bin" gives the parent "/d" and the name "a.bin".
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto opened = ov_scan::open_absolute_with_parents(parent);
    auto identity = ov_scan::read_identity(path);
    if (!opened || !identity) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    auto anchor = std::make_shared<ov_scan::Anchor>();
    anchor->path = parent;
    anchor->device = identity->device;
    // The anchor takes over the open folder and lives until the function returns, so the folder
    // stays open while the file is hashed.
    anchor->descriptor = std::move(opened->descriptor);
    const ov_scan::Candidate candidate{path.substr(slash + 1), path, *identity, anchor};
    ov_scan::HashCounters counters;
    // Opening the folder and reading the identity are left out of the time.
    const auto start = Clock::now();
    auto digest = ov_scan::hash_candidate(candidate, ov_scan::HashMode::Full, ov_scan::Cancellation{}, counters);
    const double seconds = seconds_since(start);
    if (!digest) {
        std::fprintf(stderr, "hash failed: %s\n", digest.error().text().c_str());
        return 1;
    }
    std::printf("seconds=%.4f digest=%s bytes=%llu\n", seconds, digest->c_str(),
                static_cast<unsigned long long>(counters.bytes_read.load()));
    return 0;
}

// A chain of LEVELS nested folders, scanned with every event written as the
// worker writes it: time, peak memory and the size of what went out.
int run_depth(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s depth LEVELS [METADATA_BUDGET]\n", argv[0]);
        return 2;
    }
    const std::size_t levels = std::stoul(argv[2]);
    ov_scan::ScanOptions options;
    if (argc >= 4) options.limits.metadata_budget = std::stoull(argv[3]);
    const test_support::TempDir dir("ov-scan-depth");
    const std::string root = dir.path();
    // Failures after this point set `status` instead of returning, because remove_chain has to run
    // before `dir` is destroyed at the end of the function.
    int status = 0;
    // Catches what make_chain or the scan throws, so that a partly built chain is still removed.
    try {
        ov_scan::test::make_chain(root, levels);
        ov_scan::ScanRequest request;
        request.job_id = "bench";
        request.roots = {root};
        request.hash_concurrency = 1;
        std::uint64_t events = 0, limit_events = 0, bytes = 0, longest = 0;
        const auto start = Clock::now();
        auto summary = ov_scan::scan(
            request, ov_scan::Cancellation{},
            [&](const ov_scan::ScanEvent& e) {
                ++events;
                if (auto* s = std::get_if<ov_scan::EventData::Skipped>(&e.data.value))
                    limit_events += s->reason == ov_scan::kLimitReason;
                // Encoding each event is part of the measured time here, unlike in run_scan. An
                // event that cannot be written still counts in `events` but adds no bytes.
                auto line = ov_scan::write_event(e);
                if (!line) return;
                // The extra byte is the newline that ends each line.
                bytes += line->size() + 1;
                longest = std::max<std::uint64_t>(longest, line->size() + 1);
            },
            options);
        const double total = seconds_since(start);
        if (!summary) {
            std::fprintf(stderr, "scan failed: %s\n", summary.error().text().c_str());
            status = 1;
        } else {
            std::printf(
                "levels=%zu seconds=%.3f peak_rss_kib=%ld events=%llu output_bytes=%llu longest_line=%llu "
                "limit_events=%llu directories=%llu metadata_bytes=%llu\n",
                levels, total, peak_rss_kib(), static_cast<unsigned long long>(events),
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(longest),
                static_cast<unsigned long long>(limit_events), static_cast<unsigned long long>(summary->directories),
                static_cast<unsigned long long>(summary->metadata_bytes));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    ov_scan::test::remove_chain(root);  // deeper than a path can name
    return status;
}

// ---- micro-benchmarks ------------------------------------------------------

void BM_FolderFingerprint(benchmark::State& state) {
    // Built once outside the loop, so preparing the entries is not timed.
    std::vector<ov_scan::SnapshotEntry> entries;
    for (int i = 0; i < state.range(0); ++i) {
        ov_scan::FileIdentity id{
            66306, static_cast<std::uint64_t>(1000 + i), 0100644, 1, 4096, 1700000000, 5, 1700000000, 7, 0};
        entries.push_back({"file-" + std::to_string(i) + ".dat", id, *ov_scan::file_snapshot(id, 4096)});
    }
    const ov_scan::FileIdentity folder{66306, 1, 040755, 2, 4096, 1, 2, 3, 4, 0};
    for (auto _ : state) {
        // Each pass gets a fresh copy, so nothing the call does to its list carries over to the
        // next pass. The copying is part of the measured time.
        auto copy = entries;
        benchmark::DoNotOptimize(ov_scan::folder_snapshot(folder, copy));
    }
    // Counts entries instead of passes, which makes the rates for 16 and 1024 entries comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FolderFingerprint)->Arg(16)->Arg(1024);

// The paths share a long prefix, so each comparison has to get past it before it finds a
// difference. They rotate through 17 folders (18 gives p1/q18), so the input is not already in
// order.
void BM_PathOrder(benchmark::State& state) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4096; ++i)
        paths.push_back("/Users/someone/Library/Caches/p" + std::to_string(i % 17) + "/q" + std::to_string(i) + ".bin");
    for (auto _ : state) {
        // Sorting in place would leave later passes a list already in order, so each one starts
        // from the original order.
        auto copy = paths;
        std::stable_sort(copy.begin(), copy.end(),
                         [](const std::string& a, const std::string& b) { return ov_scan::path_less(a, b); });
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_PathOrder);

}  // namespace

int main(int argc, char** argv) {
    // The modes are tested before Google Benchmark sees the arguments, as it would report theirs
    // as unrecognized. A misspelled mode falls through to that report and exits with 1.
    if (argc >= 2 && std::strcmp(argv[1], "scan") == 0) return run_scan(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "hash") == 0) return run_hash(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "depth") == 0) return run_depth(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
