// One engine scan of a folder through ov-worker: prepare, start, wait for the
// job to end. Prints the wall time, the job's status and this process's peak
// memory; bench/engine_scan.sh compares it with the worker alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_store/job.hpp"

using namespace ov_ffi::runtime;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATABASE WORKER HOME ROOT\n", argv[0]);
        return 2;
    }
    // The comma expression prints the error and then yields 1 as the exit code.
    if (auto r = initialize(argv[1]); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    if (auto r = configure_worker(argv[2], argv[3]); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    const auto start = std::chrono::steady_clock::now();
    // The clock count gives each run its own job id, so a database can be reused between runs.
    const std::string job = "bench-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    auto token = prepare_scan(job, {argv[4]});
    if (!token) return std::fprintf(stderr, "%s\n", token.error().c_str()), 1;
    if (auto r = start_scan(job, *token); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    std::string status;
    for (;;) {
        // Sleeping before taking the engine leaves it free between polls; the lock lives for one
        // round. The measured time can overshoot by about one 20 ms interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto lock = take_engine();
        if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 1;
        auto j = (*lock)->store.job(job);
        // A final status alone does not end the wait: the job's worker entry must be gone too.
        if (j && j->status != ov_store::JobStatus::Running && !(*lock)->workers.count(job)) {
            status = std::string(ov_store::status_name(j->status));
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage self{};
    // RUSAGE_SELF leaves out child processes, so a separate worker's memory is not counted; Linux
    // reports ru_maxrss in KiB.
    getrusage(RUSAGE_SELF, &self);
    std::printf("engine_scan seconds=%.3f status=%s peak_rss_kib=%ld\n", seconds, status.c_str(), self.ru_maxrss);
    // A scan that ended any other way still prints its line but exits with 1.
    return status == "completed" ? 0 : 1;
}
