#pragma once
// The open original-resource streams of photo jobs belong to the photo
// intake; pause and cancel only drop a job's streams through this.

#include <string_view>

namespace ov_ffi::runtime {

struct Engine;

// Drops every open resource stream of the job. The caller holds the lock.
void discard_photo_members(Engine& engine, std::string_view job_id);

}  // namespace ov_ffi::runtime
