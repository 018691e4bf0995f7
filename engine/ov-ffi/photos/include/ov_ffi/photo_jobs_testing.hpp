#pragma once
// For tests only.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/utility_gate.hpp"

namespace ov_ffi::photo_jobs::testing {

// put() under a given gate decision instead of the built-in one.
Outcome put_with_gate(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id,
                      const nlohmann::json& source, const utility_gate::Decision& gate);

// Poisons the interrupt registry the way a failure inside it would, and
// clears it again (entries included) for the next test.
void poison_interrupt_registry();
void reset_interrupt_registry();

}  // namespace ov_ffi::photo_jobs::testing
