/*
 * Passes the channel's requests straight to fields and methods of the engine and keeps no state of
 * its own.
 */
#include "engine_access.hpp"

namespace ov_native::channel_access {

void attach(OVMacEngine& engine, std::function<void(const nlohmann::json&)> emitter) {
    engine.access_state.verify_recovery_access = false;
    engine.access_state.recovery_roots = TextSet{};
    engine.settings.emitter = std::move(emitter);
}

void emit(OVMacEngine& engine, const nlohmann::json& event) { engine.settings.emitter(event); }

bool cancelled(OVMacEngine& engine, const std::string& job) {
    return engine.is_cancelled(job);
}

bool recovery_access_verified(const OVMacEngine& engine) { return engine.access_state.verify_recovery_access; }

// The added slash keeps matches to whole path components: a finding at "/a/b" holds "/a/b/c.mov",
// but neither "/a/bc.mov" nor "/a/b" itself.
std::vector<nlohmann::json> containing_findings(const OVMacEngine& engine, std::string_view path) {
    std::vector<nlohmann::json> items;
    for (const auto& [id, finding] : engine.scan_state.findings) {
        const std::string folder = finding.url + "/";
        if (path.starts_with(folder)) items.push_back(finding.json);
    }
    return items;
}

}  // namespace ov_native::channel_access
