#pragma once
// The runtime functions behind the C entry points, one per entry point, with
// the arguments already converted. An operation the runtime does not offer
// yet is left empty and its entry point refuses.

#include <cstdint>
#include <span>
#include <string_view>

#include "ov_ffi/runtime.hpp"

namespace ov_ffi::c_api {

using ov_ffi::Outcome;
using Text = std::string_view;
using Bytes = std::span<const std::uint8_t>;

struct RuntimeCalls {
    Outcome<void> (*abort_resources)(Text job, Text asset) = nullptr;
    Outcome<void> (*begin_photo_job)(Text job) = nullptr;
    Outcome<void> (*finish_resources)(Text job, Text asset, std::uint32_t expected_count) = nullptr;
    Outcome<void> (*finish_observations)(Text job) = nullptr;
    Outcome<void> (*resource_begin)(Text job, Text asset, Text key, std::int32_t resource_type) = nullptr;
    Outcome<void> (*resource_chunk)(Text job, Text asset, Text key, Bytes chunk) = nullptr;
    Outcome<void> (*resource_end)(Text job, Text asset, Text key) = nullptr;
    Outcome<void> (*submit_cleanup_status)(Text entry, Text phase) = nullptr;
    Outcome<void> (*invalidate)(Text invalidation) = nullptr;
    // true: a cached analysis of the asset was reused
    Outcome<bool> (*submit_metadata_cached)(Text job, Text asset, nlohmann::json metadata) = nullptr;
    Outcome<void> (*submit_observation)(Text job, Text asset, Bytes pixels, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t components, nlohmann::json observation) = nullptr;
    Outcome<void> (*pause)(Text job, Text reason) = nullptr;
    Outcome<void> (*submit_photo_delete_status)(Text job, bool success, Text status) = nullptr;
    Outcome<void> (*submit_running_owners)(const nlohmann::json& owners) = nullptr;
    Outcome<void> (*validate_cleanup_plan)(const nlohmann::json& entry) = nullptr;
    Outcome<void> (*validate_photo_cleanup)(Text job, const nlohmann::json& selected, const nlohmann::json& current,
                                            const nlohmann::json& keeps) = nullptr;
};

// The runtime's functions, as far as it offers them.
RuntimeCalls engine_runtime_calls();

// What the entry points call now.
const RuntimeCalls& runtime_calls() noexcept;

}  // namespace ov_ffi::c_api
