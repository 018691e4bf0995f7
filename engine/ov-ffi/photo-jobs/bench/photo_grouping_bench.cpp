// Bench mode of the end-of-job photo grouping: stages N members in bursts of
// similar shots (768 x float32 revision-2 and 2048 x float32 revision-1
// prints, alternating by burst), then times one finish_observations, which
// holds the engine lock for its whole run. Each size runs in its own process,
// so its peak RSS is its own. Usage: ov_photo_grouping_bench [N ...]
// (default 1000 10000 50000); the database lives under $TMPDIR or /tmp.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace rt = ov_ffi::runtime;

// Tally of SQL statements run in this process; run() zeroes it once staging is done. Each forked
// child has its own copy, so sizes don't add up.
std::atomic<std::uint64_t> statements{0};

// Relaxed order is enough because nothing else is published through the counter.
int count_statement(unsigned, void*, void*, void*) {
    statements.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Every connection the process opens counts its statements.
int trace_connection(sqlite3* db, const char**, const void*) {
    // SQLite calls this for a connection as it opens; anything but SQLITE_OK would make that open
    // fail.
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
    return SQLITE_OK;
}

// Standard padded base64. The reserve rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
// characters.
std::string base64(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (const std::size_t rest = n - i; rest > 0) {
        // One leftover byte ends in two padding signs, two leftover bytes in one. The single byte
        // 0x4D gives indexes 19 and 16, so "TQ==".
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Encodes the floats as their raw bytes in host order, 4 per value: 768 floats are 3072 bytes, or
// 4096 characters.
json envelope(const std::vector<float>& values, std::uint32_t revision) {
    const json value = {{"bytes", base64(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * 4)},
                        {"elementType", "float32"},
                        {"elementCount", values.size()},
                        {"revision", revision}};
    return {{"provider", "vision"}, {"revision", revision}, {"status", "available"}, {"value", value}};
}

// The key needs its colon, as in "VmRSS:", since the number is parsed right behind it; strtol
// skips the blanks and stops at the unit. Answers -1 when the line or the file is absent.
long kib_of(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// Runs in the forked child, and the result becomes its exit code: 2 setup, 3 batch begin, 4
// staging a member, 5 commit, 6 the finish itself.
int run(int members, const std::string& folder) {
    // Must come before the engine opens its database: an auto extension reaches only connections
    // opened later.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
    if (!ov_ffi::runtime::testing::install_engine_for_tests(folder + "/engine.sqlite") || !rt::begin_photo_job("bench")) return 2;
    // The fixed seed makes repeated runs stage the same data.
    std::mt19937 random(7);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    constexpr int kBurst = 8;
    {
        // This scope must close before finish_observations, which takes the same non-re-entrant
        // lock.
        auto lock = rt::take_engine();
        const ov_store::Store& store = lock->engine().store;
        // Kept outside both loops so that a burst shares one base print and level across its
        // shots, even over a batch border.
        std::vector<float> base;
        int level = 0;
        for (int start = 0; start < members; start += 1000) {
            if (!store.begin_observation_batch()) return 3;
            for (int i = start; i < std::min(members, start + 1000); ++i) {
                const int burst = i / kBurst;
                const bool revision_one = burst % 2 == 1;
                const std::size_t size = revision_one ? 2048 : 768;
                // Per-value jitter between shots of a burst. The Euclidean distance of two shots
                // is about noise * sqrt(2 * size): 0.03 * 64 = 1.92 for revision 1 and 0.002 *
                // 39.2 = 0.08 for revision 2.
                const float noise = revision_one ? 0.03f : 0.002f;
                if (i % kBurst == 0) {
                    base.assign(size, 0.0f);
                    for (float& v : base) v = unit(random) * 0.05f;
                    level = static_cast<int>(random() % 200);
                }
                std::vector<float> print = base;
                for (float& v : print) v += unit(random) * noise;
                // The level is at most 199 and the jitter at most 4, so values stay within a byte.
                std::vector<int> appearance(192, level);
                for (int& a : appearance) a += static_cast<int>(random() % 5);
                const std::string asset = "asset-" + std::to_string(i);
                // Shots are 0.5 s apart and bursts start every 120 s: member 17 is shot 1 of burst
                // 2, at 240.5 s with score 0.51. A burst's last shot is 116.5 s before the next
                // burst, beyond the 30 s similarity limit.
                const json record = {{"assetIdentifier", asset},
                                     {"mediaType", 1},
                                     {"creationTime", burst * 120.0 + (i % kBurst) * 0.5},
                                     {"appearance", appearance},
                                     {"bytes", 3'000'000},
                                     {"bytesKnown", true},
                                     {"score", 0.5 + (i % kBurst) * 0.01},
                                     {"signals", {{"featurePrint", envelope(print, revision_one ? 1 : 2)}}}};
                if (!ov_ffi::photo_jobs::put(store, "bench", asset, record)) return 4;
            }
            if (!store.commit_observation_batch()) return 5;
        }
    }
    const long staged_rss = kib_of("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak RSS from here on
    // Drops the statements of setup and staging from the count.
    statements = 0;
    const auto started = std::chrono::steady_clock::now();
    auto finished = rt::finish_observations("bench");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!finished) {
        std::fprintf(stderr, "finish: %s\n", finished.error().c_str());
        return 6;
    }
    // Stays 0 if no analysisComplete event is among those read.
    std::uint64_t sections = 0;
    {
        auto lock = rt::take_engine();
        const auto events = lock->engine().store.events("bench", 0, 10000).value();
        for (const auto& e : events)
            if (e.payload.contains("type") && e.payload["type"] == "analysisComplete")
                sections = e.payload["reviewSections"].get<std::uint64_t>();
    }
    std::printf(
        "%7d members: total %8.3f s (engine lock held throughout), %7.1f us/member, %6.1f SQL "
        "statements/member, %llu sections, RSS before %ld KiB, peak during run %ld KiB\n",
        members, seconds, seconds * 1e6 / members, static_cast<double>(statements.load()) / members,
        static_cast<unsigned long long>(sections), staged_rss, kib_of("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 50000};
    for (const int n : sizes) {
        const test_support::TempDir folder("ov-grouping-bench", test_support::tmpdir_or_tmp());
        // Unflushed output would be copied into the child and printed twice.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            const int code = run(n, folder.path());
            // _exit flushes no stdio buffers, so the result line must be pushed out first. It also
            // skips destructors, leaving the temporary folder to the parent's object, which
            // outlives the child.
            std::fflush(stdout);
            _exit(code);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by a signal counts as failed too, and the first failure skips the
        // remaining sizes. The printed number is the raw wait status: on Linux, exit code 4 shows
        // as 1024.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "size %d failed (%d)\n", n, status);
            return 1;
        }
    }
    return 0;
}
