#include "ov_ffi/runtime_calls.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace ov_ffi::c_api {

namespace {

RuntimeCalls& installed() {
    static RuntimeCalls calls = engine_runtime_calls();
    return calls;
}

}  // namespace

// The photo intake, the move boundary and the Photos deletions are wired here
// as the runtime gains them.
RuntimeCalls engine_runtime_calls() {
    RuntimeCalls calls;
    calls.pause = runtime::pause;
    calls.submit_running_owners = runtime::submit_running_owners;
    return calls;
}

const RuntimeCalls& runtime_calls() noexcept { return installed(); }

namespace testing {

RuntimeCalls replace_runtime_calls(const RuntimeCalls& calls) { return std::exchange(installed(), calls); }

}  // namespace testing

}  // namespace ov_ffi::c_api
