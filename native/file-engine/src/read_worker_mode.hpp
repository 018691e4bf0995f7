#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace ov_native {

class OVMacEngine;

// The emitter of a read worker's engine: every event becomes one line on
// `descriptor`, a finding the checkpoint that carries it; the process ends
// with status 74 when a line cannot be written.
std::function<void(const nlohmann::json&)> read_worker_emitter(OVMacEngine& engine, int descriptor);

}  // namespace ov_native
