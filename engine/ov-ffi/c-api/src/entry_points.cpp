// The exported entry points: each converts its buffers from left to right,
// the first that cannot be read ending the call before the runtime runs, then
// calls its runtime function and answers a status. No refusal text and no
// exception crosses into the caller.
#include "ov_ffi/c_entry_points.h"

#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov_ffi/c_api.hpp"
#include "ov_ffi/runtime_calls.hpp"

namespace {

using ov_ffi::c_api::body;
using ov_ffi::c_api::json_body;
using ov_ffi::c_api::runtime_calls;

// Typed copies of the enumerators: a lambda that returns both a status and the result of run()
// must deduce a single return type, and a bare enumerator beside an int32_t would not compile.
constexpr int32_t kDone = OV_STATUS_DONE;
constexpr int32_t kRefused = OV_STATUS_REFUSED;
constexpr int32_t kInternal = OV_STATUS_INTERNAL;
constexpr int32_t kCachedAnalysis = OV_STATUS_CACHED_ANALYSIS;

// Keeps a pointer with its own length, so that texts() can take any number of arguments as one
// array.
struct Buffer {
    const uint8_t* pointer;
    size_t length;
};

// Runs the whole body of an entry point, conversions included, so that an allocation failure while
// parsing also ends as a status. The callable runs before this returns, which is why the lambdas
// may capture the parameters by reference.
template <class F>
int32_t guarded(F&& entry) noexcept {
    try {
        return entry();
    } catch (...) {
        return kInternal;
    }
}

// The leading identifier arguments, borrowed; none once one cannot be read.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> texts(const std::array<Buffer, N>& buffers) {
    // Results keep the order of the buffers, so callers index them by position. The views point
    // into the caller's memory and are valid only during the entry point's call.
    std::array<std::string_view, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto t = ov_ffi::c_api::text(buffers[i].pointer, buffers[i].length);
        // The refusal sentence is dropped here; the caller sees just the status.
        if (!t) return std::nullopt;
        out[i] = *t;
    }
    return out;
}

// Calls a runtime function the runtime offers; refused otherwise.
template <class Call, class... A>
int32_t run(Call call, A&&... arguments) {
    // An operation left empty in the table is a null function pointer, and calling it would be
    // undefined behaviour.
    if (!call) return kRefused;
    // Keeps only whether the call succeeded. A result that carries a value would lose it here,
    // which is why ov_submit_metadata makes its call itself.
    return call(std::forward<A>(arguments)...) ? kDone : kRefused;
}

}  // namespace

extern "C" {

int32_t ov_abort_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len) {
    return guarded([&] {
        // The outer braces build the std::array, the next its inner array, the innermost each
        // Buffer. The count is spelled out because it cannot be deduced from a braced list.
        const auto t = texts<2>({{{job, job_len}, {asset, asset_len}}});
        return t ? run(runtime_calls().abort_resources, (*t)[0], (*t)[1]) : kRefused;
    });
}

int32_t ov_begin_photo_job(const uint8_t* job, size_t job_len) {
    return guarded([&] {
        const auto t = texts<1>({{{job, job_len}}});
        // The table is asked for on each call rather than kept, so the call goes to whatever
        // function it holds at that moment.
        return t ? run(runtime_calls().begin_photo_job, (*t)[0]) : kRefused;
    });
}

int32_t ov_finish_asset_resources(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                                  uint32_t expected_count) {
    return guarded([&] {
        const auto t = texts<2>({{{job, job_len}, {asset, asset_len}}});
        // The count goes on unchecked by this layer; judging it against the resources received is
        // left to the runtime.
        return t ? run(runtime_calls().finish_resources, (*t)[0], (*t)[1], expected_count) : kRefused;
    });
}

int32_t ov_finish_observations(const uint8_t* job, size_t job_len) {
    return guarded([&] {
        const auto t = texts<1>({{{job, job_len}}});
        return t ? run(runtime_calls().finish_observations, (*t)[0]) : kRefused;
    });
}

int32_t ov_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                          const uint8_t* key, size_t key_len, int32_t resource_type) {
    return guarded([&] {
        const auto t = texts<3>({{{job, job_len}, {asset, asset_len}, {key, key_len}}});
        return t ? run(runtime_calls().resource_begin, (*t)[0], (*t)[1], (*t)[2], resource_type) : kRefused;
    });
}

int32_t ov_resource_chunk(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                          const uint8_t* key, size_t key_len, const uint8_t* bytes, size_t bytes_len) {
    return guarded([&] {
        const auto t = texts<3>({{{job, job_len}, {asset, asset_len}, {key, key_len}}});
        if (!t) return kRefused;
        // Read after the identifiers, so a bad identifier refuses first. The span still points at
        // the caller's bytes, so a runtime function that needs them later has to copy them. An
        // empty chunk passes this check.
        const auto chunk = body(bytes, bytes_len);
        return chunk ? run(runtime_calls().resource_chunk, (*t)[0], (*t)[1], (*t)[2], *chunk) : kRefused;
    });
}

int32_t ov_resource_end(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len, const uint8_t* key,
                        size_t key_len) {
    return guarded([&] {
        const auto t = texts<3>({{{job, job_len}, {asset, asset_len}, {key, key_len}}});
        return t ? run(runtime_calls().resource_end, (*t)[0], (*t)[1], (*t)[2]) : kRefused;
    });
}

int32_t ov_submit_cleanup_status(const uint8_t* entry, size_t entry_len, const uint8_t* phase, size_t phase_len) {
    return guarded([&] {
        const auto t = texts<2>({{{entry, entry_len}, {phase, phase_len}}});
        return t ? run(runtime_calls().submit_cleanup_status, (*t)[0], (*t)[1]) : kRefused;
    });
}

int32_t ov_submit_invalidation(const uint8_t* invalidation, size_t invalidation_len) {
    return guarded([&] {
        const auto t = texts<1>({{{invalidation, invalidation_len}}});
        // Read as an identifier, not as a body: the text is limited to 4096 bytes and is not
        // parsed as JSON here.
        return t ? run(runtime_calls().invalidate, (*t)[0]) : kRefused;
    });
}

int32_t ov_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                           const uint8_t* metadata, size_t metadata_len) {
    return guarded([&] {
        const auto t = texts<2>({{{job, job_len}, {asset, asset_len}}});
        if (!t) return kRefused;
        // Repeated keys are allowed here and the last one wins: {"a":1,"a":2} reads as a = 2.
        auto m = json_body(metadata, metadata_len);
        if (!m) return kRefused;
        const auto call = runtime_calls().submit_metadata_cached;
        if (!call) return kRefused;
        // The runtime takes the metadata by value, so moving it saves a copy of the whole tree; m
        // must not be used afterwards.
        const auto cached = call((*t)[0], (*t)[1], std::move(*m));
        if (!cached) return kRefused;
        // Two booleans are in play: the test above asks whether the call succeeded, this one reads
        // its answer. A successful false is therefore status 0, not a refusal.
        return *cached ? kCachedAnalysis : kDone;
    });
}

int32_t ov_submit_observation(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                              const uint8_t* pixels, size_t pixels_len, uint32_t width, uint32_t height,
                              uint32_t components, const uint8_t* observation, size_t observation_len) {
    return guarded([&] {
        const auto t = texts<2>({{{job, job_len}, {asset, asset_len}}});
        if (!t) return kRefused;
        // The pixel check only looks at pointer and length, so a bad pixel buffer is refused
        // before the observation is parsed.
        const auto p = body(pixels, pixels_len);
        if (!p) return kRefused;
        auto o = json_body(observation, observation_len);
        if (!o) return kRefused;
        // Pixels are passed as a borrowed view, while the observation is moved into the runtime's
        // by-value parameter.
        return run(runtime_calls().submit_observation, (*t)[0], (*t)[1], *p, width, height, components, std::move(*o));
    });
}

int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    return guarded([&] {
        const auto t = texts<2>({{{job, job_len}, {reason, reason_len}}});
        return t ? run(runtime_calls().pause, (*t)[0], (*t)[1]) : kRefused;
    });
}

int32_t ov_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success, const uint8_t* status,
                                      size_t status_len) {
    return guarded([&] {
        const auto t = texts<2>({{{job, job_len}, {status, status_len}}});
        // only 1 reports a deletion; any other flag is a failed one, never a refusal
        return t ? run(runtime_calls().submit_photo_delete_status, (*t)[0], success == 1, (*t)[1]) : kRefused;
    });
}

int32_t ov_submit_running_owners(const uint8_t* owners, size_t owners_len) {
    return guarded([&] {
        // The parsed value lives until this lambda returns and the runtime gets it by const
        // reference, so it may not hold on to that reference.
        const auto o = json_body(owners, owners_len);
        return o ? run(runtime_calls().submit_running_owners, *o) : kRefused;
    });
}

int32_t ov_validate_cleanup_plan(const uint8_t* entry, size_t entry_len) {
    return guarded([&] {
        // The entry is a JSON body here, whereas ov_submit_cleanup_status takes its entry as an
        // identifier text.
        const auto e = json_body(entry, entry_len);
        return e ? run(runtime_calls().validate_cleanup_plan, *e) : kRefused;
    });
}

int32_t ov_validate_photo_cleanup(const uint8_t* job, size_t job_len, const uint8_t* selected, size_t selected_len,
                                  const uint8_t* current, size_t current_len, const uint8_t* keeps, size_t keeps_len) {
    return guarded([&] {
        const auto t = texts<1>({{{job, job_len}}});
        if (!t) return kRefused;
        // Each body is parsed only once everything before it has been read, so an early refusal
        // spares the parsing of the rest.
        const auto s = json_body(selected, selected_len);
        if (!s) return kRefused;
        // proofs are records: a member given twice is refused, not overwritten
        const auto c = json_body(current, current_len, true);
        if (!c) return kRefused;
        // Read like selected, with the last of any repeated keys kept: {"a":1,"a":2} gives a = 2
        // here but is refused in current.
        const auto k = json_body(keeps, keeps_len);
        return k ? run(runtime_calls().validate_photo_cleanup, (*t)[0], *s, *c, *k) : kRefused;
    });
}

}  // extern "C"
