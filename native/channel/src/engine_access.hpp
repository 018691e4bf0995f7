#pragma once
// The few engine fields the channel must reach, in one place: how the
// engine's state is laid out is the engine's business.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_native/engine.hpp"

namespace ov_native::channel_access {

// The channel's own settings: restores stay off until an access
// preparation verifies the Trash, no Trash folder is approved yet, and the
// engine reports through `emitter`.
void attach(OVMacEngine& engine, std::function<void(const nlohmann::json&)> emitter);
void emit(OVMacEngine& engine, const nlohmann::json& event);
bool cancelled(OVMacEngine& engine, const std::string& job);
bool recovery_access_verified(const OVMacEngine& engine);
// The item maps of the findings that are folders holding `path`.
std::vector<nlohmann::json> containing_findings(const OVMacEngine& engine, std::string_view path);

}  // namespace ov_native::channel_access
