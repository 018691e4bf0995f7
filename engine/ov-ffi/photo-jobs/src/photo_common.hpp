#pragma once
// Answers shared by the photo intake files.

#include <string>
#include <string_view>

#include <ov_ffi/photo_jobs.hpp>
#include <ov_store/error.hpp>
#include <ov_store/job.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_intake.hpp"

namespace ov_ffi::runtime::photo_common {

// The job must run and be a photo job: photo state never lands in a job of
// another kind.
inline Outcome<void> running_photo_job(const ov_store::Store& store, std::string_view job_id) {
    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running || job->kind != "photos") return refuse(kJobInactive);
    return {};
}

}  // namespace ov_ffi::runtime::photo_common
