#pragma once
// The parts of a Photos deletion that start-up and the history share.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::runtime {

// Only the first events of a photo cleanup job are ever read.
inline constexpr std::uint32_t kPhotoDeletionEvents = 512;

// Whether the event payload is an object whose "type" is the text `type`.
bool payload_type_is(const nlohmann::json& payload, std::string_view type);

// At start-up: closes an interrupted Photos deletion from its newest recorded
// result, never asking the library again; without a result it stays as it is.
Outcome<void> finish_interrupted_photo_deletion(const ov_store::Store& store, std::string_view job_id);

}  // namespace ov_ffi::runtime
