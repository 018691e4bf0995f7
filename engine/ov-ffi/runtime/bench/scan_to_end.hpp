#pragma once
// One engine scan of `root` as job `job`, waited for until its worker is
// gone: the job's final status, or why it did not start.

#include <chrono>
#include <string>
#include <thread>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_store/job.hpp"

namespace ov_bench {

inline ov_ffi::Outcome<std::string> scan_to_end(const std::string& job, const std::string& root) {
    using namespace ov_ffi::runtime;
    auto token = prepare_scan(job, {root});
    if (!token) return std::unexpected(token.error());
    if (auto r = start_scan(job, *token); !r) return std::unexpected(r.error());
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto lock = take_engine();
        if (!lock) return std::unexpected(lock.error());
        auto j = (*lock)->store.job(job);
        if (j && j->status != ov_store::JobStatus::Running && !(*lock)->scan_jobs.workers.count(job))
            return std::string(ov_store::status_name(j->status));
    }
}

}  // namespace ov_bench
