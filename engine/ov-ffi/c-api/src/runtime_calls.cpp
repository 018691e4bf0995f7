/*
 * Holds the table of runtime functions that the entry points call through. One function builds a
 * table bound to the real runtime, a single live copy is kept for the whole process, and callers
 * get read access to it. A test can swap the contents of that copy and later put the earlier ones
 * back.
 */
#include "ov_ffi/runtime_calls.hpp"
#include "ov_ffi/runtime_calls_testing.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/photo_intake.hpp"

namespace ov_ffi::c_api {

namespace {

RuntimeCalls& installed() {
    // Built on first use and only once, even if several threads arrive together; a later swap
    // assigns into this same object.
    static RuntimeCalls calls = engine_runtime_calls();
    return calls;
}

}  // namespace

RuntimeCalls engine_runtime_calls() {
    RuntimeCalls calls;
    calls.abort_resources = runtime::abort_resources;
    calls.begin_photo_job = runtime::begin_photo_job;
    calls.finish_observations = runtime::finish_observations;
    calls.finish_resources = runtime::finish_resources;
    calls.resource_begin = runtime::resource_begin;
    calls.resource_chunk = runtime::resource_chunk;
    calls.resource_end = runtime::resource_end;
    calls.submit_cleanup_status = runtime::submit_cleanup_status;
    calls.invalidate = runtime::invalidate;
    calls.submit_metadata_cached = runtime::submit_metadata_cached;
    calls.submit_observation = runtime::submit_observation;
    calls.pause = runtime::pause;
    calls.submit_running_owners = runtime::submit_running_owners;
    calls.validate_cleanup_plan = runtime::validate_cleanup_plan;
    calls.submit_photo_delete_status = runtime::submit_photo_delete_status;
    calls.validate_photo_cleanup = runtime::validate_photo_cleanup;
    return calls;
}

// The reference stays valid across a swap, but from then on it reads the new functions.
const RuntimeCalls& runtime_calls() noexcept { return installed(); }

namespace testing {

RuntimeCalls replace_runtime_calls(const RuntimeCalls& calls) { return std::exchange(installed(), calls); }

}  // namespace testing

}  // namespace ov_ffi::c_api
