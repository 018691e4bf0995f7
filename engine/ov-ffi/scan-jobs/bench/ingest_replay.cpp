// Ingestion alone: replays a recorded worker output (`ov-worker --benchmark
// ROOT > LINES`) through the supervisor's line intake and batching into a fresh
// engine store, and prints the wall time and the CPU time of the ingesting
// thread. Without the worker and the pipe, the figure moves only with
// ingestion and the store.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_store/job.hpp"

using namespace ov_ffi::runtime;

namespace {

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATABASE LINES ROOT HOME\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto r = ov_ffi::runtime::testing::install_engine_for_tests(argv[1]); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    const std::string job = "benchmark";  // the job id of every benchmark line
    {
        auto lock = take_engine();
        if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 1;
        if (auto r = (*lock)->store.create_job(job, "filesystem"); !r) return 1;
        if (auto r = (*lock)->store.transition_job(job, ov_store::JobStatus::Running, false); !r) return 1;
        ScanContext context;
        context.roots = {argv[3]};
        context.home = argv[4];
        context.history = std::string(argv[4]) + "/history";
        (*lock)->scan_jobs.scans.emplace(job, std::move(context));
    }
    ov_ffi::worker_process::ObservationBatch batch;
    batch.sink = ingest_worker_batch;
    bool finished = false;
    std::size_t events = 0;
    const double cpu0 = thread_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end + 1;
        if (auto r =
                ov_ffi::worker_process::accept_line(job, std::string_view(lines).substr(at, end - at), batch, finished);
            !r)
            return std::fprintf(stderr, "line %zu: %s\n", events + 1, r.error().c_str()), 1;
        ++events;
        at = end;
    }
    if (auto r = batch.flush(job); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = thread_seconds() - cpu0;
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("ingest_replay events=%zu seconds=%.3f cpu_seconds=%.3f peak_rss_kib=%ld\n", events, seconds, cpu,
                self.ru_maxrss);
    return finished ? 0 : 1;
}
