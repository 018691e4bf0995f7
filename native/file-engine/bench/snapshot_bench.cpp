// Tree snapshot against `find <tree> -printf '%i %s\n'` on the same warm
// tree in a temporary folder: entries per second of both and their ratio.
//
//   ov_native_snapshot_bench [entries (default 200000)] [runs (default 5)]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <ov_native/engine.hpp>
#include <platform/process/process.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

// Root, 20 folders of 20 folders each, and empty files filling the rest.
long make_tree(const std::string& root, long entries) {
    // Starts at 1 for the root itself, which find prints and the snapshot counts too.
    long made = 1;
    std::vector<std::string> leaves;
    for (int a = 0; a < 20 && made < entries; ++a) {
        const std::string top = root + "/d" + std::to_string(a);
        std::filesystem::create_directory(top);
        ++made;
        for (int b = 0; b < 20 && made < entries; ++b) {
            leaves.push_back(top + "/s" + std::to_string(b));
            std::filesystem::create_directory(leaves.back());
            ++made;
        }
    }
    // Files are only needed once all folders exist, so leaves holds 400 paths here and the modulo
    // never divides by zero. With 200,000 entries, 1 + 20 + 400 = 421 are folders and 199,579 are
    // files, about 499 in each leaf folder.
    for (long i = 0; made < entries; ++i, ++made) {
        const std::string file = leaves[i % leaves.size()] + "/file-" + std::to_string(i) + ".dat";
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        // No valid request equals -1, so the caller's comparison with entries reports the failure.
        if (fd < 0) return -1;
        // Every 16th file gets 11 bytes, so the sizes are not all zero. A failed write is ignored
        // because it leaves the entry count unchanged.
        if (i % 16 == 0) (void)!::write(fd, "some bytes\n", 11);
        ::close(fd);
    }
    return made;
}

double time_find(const std::string& root) {
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/find";
    // The size makes find read each entry's metadata, not just the folder listings.
    options.arguments = {root, "-printf", "%i %s\n"};
    options.environment = {"LC_ALL=C"};
    options.output = platform::process::Stdio::Null;
    const auto start = std::chrono::steady_clock::now();
    auto result = platform::process::run(options, {.deadline = std::chrono::milliseconds(600'000)});
    // Taken before the result is judged; the time includes starting the process.
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    // A steady clock never yields a negative duration, so -1 can only mean failure.
    if (!result || result->status.status() != 0) return -1;
    return seconds;
}

double time_snapshot(ov_native::OVMacEngine& engine, const std::string& root, std::int64_t& count) {
    const auto start = std::chrono::steady_clock::now();
    // A job name that is not empty keeps the cancellation checks inside the measured time.
    auto snapshot = engine.snapshot(root, "bench", true, false);
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    if (!snapshot) {
        std::fprintf(stderr, "snapshot failed: %s\n", snapshot.error().description().c_str());
        return -1;
    }
    count = snapshot->count;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 200'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    // Text that is no number reads as 0 and is refused here as well.
    if (entries < 1 || runs < 1) return 2;
    const test_support::TempDir scratch("ov-snapshot-bench", test_support::tmpdir_or_tmp());
    const std::string root = scratch.path();
    int status = 0;
    if (make_tree(root, entries) != entries) {
        std::fprintf(stderr, "could not make the tree\n");
        status = 1;
    } else {
        // The home path lies inside the measured tree, but constructing the engine touches no
        // file, so the entry count stays as made.
        ov_native::OVMacEngine engine(root + "/home");
        std::int64_t count = 0;
        // Warm both: the cache holds the tree before anything is timed.
        time_find(root);
        time_snapshot(engine, root, count);
        // Far above the 600 s deadline of find, so the first run replaces it.
        double best_find = 1e9, best_snapshot = 1e9;
        // Alternating the two spreads a change in machine load over both.
        for (int i = 0; i < runs; ++i) {
            const double f = time_find(root);
            const double s = time_snapshot(engine, root, count);
            if (f < 0 || s < 0) {
                status = 1;
                break;
            }
            best_find = std::min(best_find, f);
            best_snapshot = std::min(best_snapshot, s);
        }
        if (status == 0) {
            const double find_rate = static_cast<double>(entries) / best_find;
            const double snapshot_rate = static_cast<double>(count) / best_snapshot;
            std::printf("entries %ld (snapshot counted %lld), best of %d runs\n", entries,
                        static_cast<long long>(count), runs);
            std::printf("find     %8.3f s  %12.0f entries/s\n", best_find, find_rate);
            std::printf("snapshot %8.3f s  %12.0f entries/s\n", best_snapshot, snapshot_rate);
            // Above 1 the snapshot is faster: with equal counts, 0.25 s against 0.50 s gives 2.00.
            std::printf("ratio snapshot/find %.2f\n", snapshot_rate / find_rate);
        }
    }
    return status;
}
