#pragma once
// The worker request of a scan about to run, shared by scan start and resume.

#include <string_view>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_json/tree.hpp"

namespace ov_ffi::runtime {

template <class T>
Outcome<nlohmann::json> value_of(const T& record) {
    auto v = ov_json::to_value(record);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::move(*v);
}

struct ScanRequestParts {
    nlohmann::json request;
    nlohmann::json coverage;  // of the digest-cache export the request carries
};

// Lets the context's policy memory learn the owners and build proofs of the
// roots and of their "build" folders, then builds the request line's value
// with the engine's digest cache.
Outcome<ScanRequestParts> build_scan_request(Engine& engine, std::string_view job_id, ScanContext& context);

}  // namespace ov_ffi::runtime
