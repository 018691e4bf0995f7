// One engine scan of a folder through ov-worker: prepare, start, wait for the
// job to end. Prints the wall time, the job's status, this process's peak
// memory and the worker's, what it wrote (/proc/self/io), the store's size and the events it
// holds, and the CPU the scan took (this process and the worker, up to the
// job's end, before the read-back of the events). bench/engine_scan.sh
// compares it with the worker alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/job.hpp"
#include "test_support/files.hpp"

using namespace ov_ffi::runtime;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATABASE WORKER HOME ROOT\n", argv[0]);
        return 2;
    }
    if (auto r = ov_ffi::runtime::testing::install_engine_for_tests(argv[1]); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    if (auto r = configure_worker(argv[2], argv[3]); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    const auto start = std::chrono::steady_clock::now();
    const std::string job = "bench-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    auto token = prepare_scan(job, {argv[4]});
    if (!token) return std::fprintf(stderr, "%s\n", token.error().c_str()), 1;
    if (auto r = start_scan(job, *token); !r) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    std::string status;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto lock = take_engine();
        if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 1;
        auto j = (*lock)->store.job(job);
        if (j && j->status != ov_store::JobStatus::Running && !(*lock)->scan_jobs.workers.count(job)) {
            status = std::string(ov_store::status_name(j->status));
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    const auto cpu = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    const double scan_cpu = cpu(self) + cpu(children);
    // the event text the store holds, read back through its own call
    std::size_t events = 0, event_bytes = 0;
    {
        auto lock = take_engine();
        if (!lock) return std::fprintf(stderr, "%s\n", lock.error().c_str()), 1;
        for (std::uint64_t after = 0;;) {
            auto page = (*lock)->store.events(job, after, 10'000);
            if (!page || page->empty()) break;
            events += page->size();
            for (const auto& e : *page) event_bytes += e.payload.dump().size();
            after = static_cast<std::uint64_t>(page->back().sequence);
        }
    }
    std::error_code ec;
    const auto store_bytes = std::filesystem::file_size(argv[1], ec);
    std::printf(
        "engine_scan seconds=%.3f scan_cpu_seconds=%.3f status=%s peak_rss_kib=%ld worker_peak_rss_kib=%ld write_bytes=%lld wchar=%lld store_bytes=%llu "
        "events=%zu event_bytes=%zu\n",
        seconds, scan_cpu, status.c_str(), self.ru_maxrss, children.ru_maxrss, test_support::process_io("write_bytes"),
        test_support::process_io("wchar"),
        static_cast<unsigned long long>(ec ? 0 : store_bytes), events, event_bytes);
    return status == "completed" ? 0 : 1;
}
