#pragma once
// For tests only.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/utility_gate.hpp"

namespace ov_ffi::photo_jobs::testing {

// put() under a given gate decision instead of the built-in one.
Outcome<> put_with_gate(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id,
                      const nlohmann::json& source, const utility_gate::Decision& gate);

// Poisons the interrupt registry the way a failure inside it would, and
// clears it again (entries included) for the next test.
void poison_interrupt_registry();
void reset_interrupt_registry();

// Called at the start of every check(), before the registry lock, so a test
// can interrupt at an exact checkpoint; null removes it.
using CheckObserver = void (*)(std::string_view job_id, void* context);
void observe_checks(CheckObserver observer, void* context);
// The job's mark as stored (0 none, 1 cancelled, 2 paused); none without an entry.
std::optional<std::uint8_t> mark(std::string_view job_id);

// The keys compact() keeps; any other member of the record is dropped.
std::span<const char* const> compact_keys();

}  // namespace ov_ffi::photo_jobs::testing
