// The item checks against the work they are made of, interleaved, medians:
// the active-process check of a matching path against running
// `/bin/ps -axo comm=` directly, and the validation of a video original
// against one SHA-256 and two snapshots of the same file.
//
//   ov_native_item_checks_bench [MiB of the video (default 1024)] [runs (default 5)]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <ov_native/engine.hpp>

#include "median.hpp"
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using ov_native::bench::Clock;
using ov_native::bench::median;
using ov_native::bench::Seconds;

// Failure is reported as -1, which a steady clock can never yield as a duration. Callers collect
// the values first and look for a negative minimum afterwards.
template <class F>
double timed(F&& f) {
    const auto start = Clock::now();
    if (!f()) return -1;
    return Seconds(Clock::now() - start).count();
}

bool write_video(const std::string& path, long mebibytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string chunk(1 << 20, '\0');
    // The value wraps at 256: the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269). The same
    // chunk is written for every mebibyte, so filling it stays out of the write loop.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    bool ok = true;
    // A short write counts as failure and ends the loop, so a full disk cannot leave a smaller
    // file that is then measured as the requested size.
    for (long i = 0; i < mebibytes && ok; ++i) ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    ::close(fd);
    return ok;
}

// A ratio above 1 means the engine took longer than the reference work.
void report(const char* what, double ours, double reference) {
    std::printf("%-34s %10.4f s  reference %10.4f s  ratio %.3f\n", what, ours, reference, ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mebibytes < 1 || runs < 1) return 2;
    const test_support::TempDir scratch("ov-item-checks-bench", test_support::tmpdir_or_tmp());
    const std::string home = scratch.path();
    ov_native::OVMacEngine engine(home);
    int status = 0;

    // Nothing in the listing may match, so that the check reads it all.
    const std::string cache = home + "/.gradle/caches";
    platform::process::SpawnOptions ps;
    ps.program = "/bin/ps";
    ps.arguments = {"-axo", "comm="};
    ps.environment = platform::process::helper_environment();
    std::vector<double> check, listing;
    // A listing is short, so at least 21 rounds are taken to steady its median: the default of 5
    // still gives 21, while 30 gives 30.
    for (int i = 0; i < std::max(runs, 21); ++i) {
        // A run that ends with a non-zero exit status is a failure here, not a fast listing.
        listing.push_back(timed([&] {
            auto run = platform::process::run(ps, {.deadline = std::chrono::seconds(10), .output_cap = 4u << 20});
            return run && run->status.status() == 0;
        }));
        check.push_back(timed([&] { return engine.check_active_processes(cache).has_value(); }));
    }
    // The minimum is tested because the median would hide a failed round: one -1 among 21 values
    // just sorts to the front. Neither vector can be empty, as the loop above runs at least 21
    // times.
    if (*std::min_element(check.begin(), check.end()) < 0 || *std::min_element(listing.begin(), listing.end()) < 0) {
        std::fprintf(stderr, "the listing failed (is a Gradle tool running?)\n");
        status = 1;
    } else {
        report("check_active_processes", median(check), median(listing));
    }

    const std::string video = home + "/original.mp4";
    // The video part runs even when the listing part failed; status then stays 1 whatever happens
    // here.
    if (!write_video(video, mebibytes)) {
        std::fprintf(stderr, "could not write %s\n", video.c_str());
        status = 1;
    } else if (auto item = engine.inspect_video(video); !item) {
        std::fprintf(stderr, "inspection failed: %s\n", item.error().description().c_str());
        status = 1;
    } else {
        // Validation takes the id from the inspection and the digest of the untouched file. Both
        // are obtained once, outside the timings.
        const std::string id = (*item)["id"].get<std::string>();
        const auto digest = engine.sha256(video, "", false);
        std::vector<double> validate, parts;
        // Without a digest no round runs and both vectors stay empty.
        for (int i = 0; i < runs && digest; ++i) {
            // The reference work is the hash between two snapshots, with the same "bench" argument
            // as the validation. The && chain turns a failure of any of the three into -1.
            parts.push_back(timed([&] {
                return engine.snapshot(video, "bench", false, false) && engine.sha256(video, "bench", false) &&
                       engine.snapshot(video, "bench", false, false);
            }));
            validate.push_back(timed([&] {
                auto validated = engine.validate_compression_original(id, video, *digest, "bench");
                if (!validated) std::fprintf(stderr, "%s\n", validated.error().description().c_str());
                return validated.has_value();
            }));
        }
        // The digest is tested first on purpose: if it is missing the vectors are empty, and
        // min_element would return an end iterator that must not be dereferenced.
        if (!digest || *std::min_element(validate.begin(), validate.end()) < 0 ||
            *std::min_element(parts.begin(), parts.end()) < 0) {
            status = 1;
        } else {
            std::printf("video of %ld MiB\n", mebibytes);
            report("validate_compression_original", median(validate), median(parts));
        }
    }
    return status;
}
