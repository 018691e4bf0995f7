// The native scanners against the system's own tools, on data generated in
// a temporary folder that is removed afterwards:
//
//   personal  scanPersonal over a tree of N entries against `find` (plain,
//             and printing sizes) on the same warm tree: entries per second,
//             their ratio, and the resident memory over the walk.
//   sha256    the engine's SHA-256 of an M MiB file against `sha256sum`.
//   prefix    K files of equal size whose first MiB differs: bytes read per
//             file by the duplicate check (none should be read whole).
//
//   ov_native_scanner_bench [personal [N=1000000]] [sha256 [M=1024]] [prefix [K=10000]]
//   (no arguments: all three with their defaults)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <ov_native/engine.hpp>
#include <platform/process/process.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using Seconds = std::chrono::duration<double>;
constexpr std::int64_t kMiB = 1'048'576;

double since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Runs a program to its end with its output dropped; its wall time, or -1.
double time_program(const std::string& program, std::vector<std::string> arguments) {
    platform::process::SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = {"LC_ALL=C"};
    // With the output going to the null device, no time is spent carrying a million lines back to
    // this process.
    options.output = platform::process::Stdio::Null;
    const auto start = std::chrono::steady_clock::now();
    auto result = platform::process::run(options, {.deadline = std::chrono::milliseconds(600'000)});
    const double seconds = since(start);
    // A program that could not be run, or that ended with a non-zero status, gives -1, so its time
    // never enters a best-of-three.
    if (!result || result->status.status() != 0) return -1;
    return seconds;
}

// On Linux, rchar counts the bytes handed over by read calls, including those served from the page
// cache, so a warm cache does not hide them. Each line is a key with its colon and a number. Where
// the file cannot be opened the result is 0.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

std::uint64_t resident() { return platform::process::resident_bytes().value_or(0); }

// `data` may be null only when `size` is 0, as no write is then made. A `length` beyond `size`
// extends the file with a hole that takes next to no disk space; a smaller one leaves the file as
// written.
bool make_file(const std::string& path, const char* data, std::size_t size, off_t length) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    if (ok && length > static_cast<off_t>(size)) ok = ::ftruncate(fd, length) == 0;
    ::close(fd);
    return ok;
}

// A personal folder: 1,000 folders of 10 subfolders each holding empty
// files, one file in 2,000 a sparse one of a few MiB (a duplicate
// candidate of a size of its own).
long make_personal_tree(const std::string& root, long entries) {
    std::filesystem::create_directories(root);
    // The root counts as an entry. For 1,000,000 entries that makes 1 + 100 + 1000 = 1101 folders
    // and 998,899 files.
    long made = 1;
    std::vector<std::string> leaves;
    // Both loops also stop at the requested total, so a tree of 5 entries is the root, one folder
    // and three subfolders, without any file.
    for (int a = 0; a < 100 && made < entries; ++a) {
        const std::string top = root + "/folder-" + std::to_string(a);
        std::filesystem::create_directory(top);
        ++made;
        for (int b = 0; b < 10 && made < entries; ++b) {
            leaves.push_back(top + "/sub-" + std::to_string(b));
            std::filesystem::create_directory(leaves.back());
            ++made;
        }
    }
    // Reached with entries still to make only after all 1000 subfolders exist, so the modulo below
    // never divides by zero.
    for (long i = 0; made < entries; ++i, ++made) {
        const std::string file = leaves[i % leaves.size()] + "/document-" + std::to_string(i) + ".txt";
        // Adding the index gives each sparse file a size of its own: 2,097,152 bytes for file 0
        // and 2,099,152 for file 2000.
        const off_t length = i % 2000 == 0 ? 2 * kMiB + i : 0;
        if (!make_file(file, nullptr, 0, length)) return -1;
    }
    return made;
}

int bench_personal(const std::string& scratch, long entries) {
    const std::string root = scratch + "/Documents";
    const auto made_at = std::chrono::steady_clock::now();
    if (make_personal_tree(root, entries) != entries) {
        std::fprintf(stderr, "could not make the tree\n");
        return 1;
    }
    std::printf("personal: tree of %ld entries made in %.1f s\n", entries, since(made_at));
    ov_native::OVMacEngine engine(scratch + "/home");
    engine.settings.owners_provider = [] { return ov_native::TextSet{}; };
    // Zero in `low` means that no sample was taken yet. The first progress event sets it and later
    // ones can only lower it.
    std::uint64_t low = 0, high = 0;
    engine.settings.emitter = [&](const nlohmann::json& event) {
        if (event["type"] != "progress") return;
        const std::uint64_t now = resident();
        low = low == 0 ? now : std::min(low, now);
        high = std::max(high, now);
    };
    // The scan state is reset before the clock starts, so every walk begins anew and the reset is
    // not charged to it.
    auto scan = [&] {
        engine.reset_scan("bench");
        const auto start = std::chrono::steady_clock::now();
        auto result = engine.scan_personal(root, "bench");
        const double seconds = since(start);
        if (!result) {
            std::fprintf(stderr, "scan failed: %s\n", result.error().description().c_str());
            return -1.0;
        }
        return seconds;
    };
    // Warm everything once: the page cache then holds the tree for all.
    time_program("/usr/bin/find", {root});
    const std::uint64_t before = resident();
    // This first walk serves the memory figures and its time is dropped. The extremes are copied
    // right after it because the emitter keeps widening low and high during the timed walks.
    if (scan() < 0) return 1;
    const std::uint64_t first_low = low, first_high = high, after = resident();
    double best_find = 1e9, best_find_sizes = 1e9, best_scan = 1e9;
    // The three are timed in turn, so a slow spell of the machine is likely to touch them all.
    // Printing sizes makes find look up each entry's metadata, which plain find can largely avoid.
    for (int i = 0; i < 3; ++i) {
        const double plain = time_program("/usr/bin/find", {root});
        const double sizes = time_program("/usr/bin/find", {root, "-printf", "%s\n"});
        const double scanned = scan();
        if (plain < 0 || sizes < 0 || scanned < 0) return 1;
        best_find = std::min(best_find, plain);
        best_find_sizes = std::min(best_find_sizes, sizes);
        best_scan = std::min(best_scan, scanned);
    }
    // Adding 1 matches `entries`, in which make_personal_tree counts the root.
    const double walked = static_cast<double>(engine.progress_state.processed + 1);  // the root is not counted
    std::printf("personal: processed %lld entries, best of 3\n",
                static_cast<long long>(engine.progress_state.processed));
    std::printf("  find            %7.3f s %12.0f entries/s\n", best_find, entries / best_find);
    std::printf("  find -printf %%s %7.3f s %12.0f entries/s\n", best_find_sizes, entries / best_find_sizes);
    std::printf("  scanPersonal    %7.3f s %12.0f entries/s\n", best_scan, walked / best_scan);
    // These are ratios of rates, so higher is better for the engine: 400,000 entries/s against
    // 500,000 gives 0.80.
    std::printf("  ratio to find %.2f, to find -printf %%s %.2f (target >= 0.5)\n",
                (walked / best_scan) / (entries / best_find), (walked / best_scan) / (entries / best_find_sizes));
    std::printf("  resident before the first walk %.1f MiB; during it %.1f to %.1f MiB; after it %.1f MiB\n",
                before / 1048576.0, first_low / 1048576.0, first_high / 1048576.0, after / 1048576.0);
    return 0;
}

int bench_sha256(const std::string& scratch, std::int64_t mebibytes) {
    const std::string path = scratch + "/home/Movies/large.bin";
    std::filesystem::create_directories(scratch + "/home/Movies");
    {
        std::vector<char> chunk(kMiB);
        // The generator runs on from chunk to chunk, so the mebibytes differ from one another,
        // while the fixed seed yields the same file and digest for a given size.
        std::mt19937_64 random(42);
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        for (std::int64_t i = 0; i < mebibytes; ++i) {
            // Eight bytes are filled at a time; a mebibyte is a multiple of eight, so no tail is
            // left over.
            for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
                const std::uint64_t value = random();
                std::memcpy(chunk.data() + j, &value, 8);
            }
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                ::close(fd);
                return 1;
            }
        }
        ::close(fd);
    }
    ov_native::OVMacEngine engine(scratch + "/home");
    std::string digest;
    // Leaves the digest of the last successful run behind for the report, and returns -1 on
    // failure as time_program does.
    auto hash = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto result = engine.sha256(path, "bench", false);
        const double seconds = since(start);
        if (!result) return -1.0;
        digest = *result;
        return seconds;
    };
    time_program("/usr/bin/sha256sum", {path});  // warm the page cache
    double best_tool = 1e9, best_engine = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double tool = time_program("/usr/bin/sha256sum", {path});
        const double ours = hash();
        if (tool < 0 || ours < 0) return 1;
        best_tool = std::min(best_tool, tool);
        best_engine = std::min(best_engine, ours);
    }
    const double size = static_cast<double>(mebibytes);
    std::printf("sha256: %lld MiB file, best of 3 (digest %s)\n", static_cast<long long>(mebibytes), digest.c_str());
    std::printf("  sha256sum %7.3f s %8.0f MiB/s\n", best_tool, size / best_tool);
    std::printf("  engine    %7.3f s %8.0f MiB/s\n", best_engine, size / best_engine);
    // For one file the speed ratio is the inverse of the time ratio: 2.0 s for the tool and 1.6 s
    // for the engine give 1.25.
    std::printf("  speed ratio engine/sha256sum %.2f (target >= 0.9)\n", best_tool / best_engine);
    return 0;
}

// Files of 8 MiB, sparse but for their first bytes, which differ.
int bench_prefix(const std::string& scratch, int files) {
    const std::string root = scratch + "/home/Pictures";
    std::filesystem::create_directories(root);
    for (int i = 0; i < files; ++i) {
        // The number makes the first bytes unique, while the length is 8 MiB for all. Size alone
        // therefore cannot tell the files apart and the check has to look at their content.
        const std::string text = "file " + std::to_string(i);
        if (!make_file(root + "/shot-" + std::to_string(i) + ".raw", text.data(), text.size(), 8 * kMiB)) return 1;
    }
    ov_native::OVMacEngine engine(scratch + "/home");
    engine.settings.owners_provider = [] { return ov_native::TextSet{}; };
    engine.reset_scan("bench");
    // The counter covers the whole process, so it is read only after the files and the engine are
    // set up. Reading it adds a few bytes of its own, lost among the mebibytes.
    const std::uint64_t before = bytes_read_so_far();
    const auto start = std::chrono::steady_clock::now();
    auto result = engine.detect_duplicates(root, "bench", kMiB);
    const double seconds = since(start);
    const std::uint64_t read = bytes_read_so_far() - before;
    if (!result) return 1;
    std::printf("prefix: %d files of 8 MiB with distinct first MiB, in %.2f s\n", files, seconds);
    // For 10,000 files, 10,485,760,000 bytes read come to 1,048,576 per file, or 1.000 MiB. Files
    // read whole would show about 8.
    std::printf("  bytes read per file %.0f (%.3f MiB; target about 1 MiB), groups %zu, findings %zu\n",
                static_cast<double>(read) / files, static_cast<double>(read) / files / kMiB,
                engine.scan_state.duplicate_groups.size(), engine.scan_state.findings.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long entries = 1'000'000;
    std::int64_t mebibytes = 1024;
    int files = 10'000;
    // Naming any mode switches the others off; only a call without arguments runs all three.
    bool personal = argc == 1, sha256 = argc == 1, prefix = argc == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string mode = argv[i];
        // The next argument is taken as a count only if it starts with a digit, and is then
        // skipped by ++i. `personal sha256 64` thus runs personal with its default and sha256 with
        // 64 MiB.
        const bool counted = i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]));
        if (mode == "personal") {
            personal = true;
            if (counted) entries = std::atol(argv[++i]);
        } else if (mode == "sha256") {
            sha256 = true;
            if (counted) mebibytes = std::atoll(argv[++i]);
        } else if (mode == "prefix") {
            prefix = true;
            if (counted) files = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [personal [N]] [sha256 [MiB]] [prefix [files]]\n", argv[0]);
            return 2;
        }
    }
    // Fewer than two files would leave the duplicate check nothing to compare. The limits apply to
    // all three values, and those of modes not asked for keep their valid defaults.
    if (entries < 1 || mebibytes < 1 || files < 2) return 2;
    const test_support::TempDir scratch_dir("ov-scanner-bench", test_support::tmpdir_or_tmp());
    const std::string scratch = scratch_dir.path();
    int status = 0;
    // The first failing mode keeps the later ones from running and sets the exit status. All share
    // one scratch folder but build their data in separate places: Documents, home/Movies and
    // home/Pictures.
    if (personal && status == 0) status = bench_personal(scratch, entries);
    if (sha256 && status == 0) status = bench_sha256(scratch, mebibytes);
    if (prefix && status == 0) status = bench_prefix(scratch, files);
    return status;
}
