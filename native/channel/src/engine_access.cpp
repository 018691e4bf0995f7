#include "engine_access.hpp"

#include <mutex>

namespace ov_native::channel_access {

void attach(OVMacEngine& engine, std::function<void(const nlohmann::json&)> emitter) {
    engine.verify_recovery_access = false;
    engine.recovery_roots = TextSet{};
    engine.emitter = std::move(emitter);
}

void emit(OVMacEngine& engine, const nlohmann::json& event) { engine.emitter(event); }

bool cancelled(OVMacEngine& engine, const std::string& job) {
    std::lock_guard lock(engine.cancellation_lock);
    return engine.cancellations.contains(job);
}

bool recovery_access_verified(const OVMacEngine& engine) { return engine.verify_recovery_access; }

std::vector<nlohmann::json> containing_findings(const OVMacEngine& engine, std::string_view path) {
    std::vector<nlohmann::json> items;
    for (const auto& [id, finding] : engine.findings) {
        const std::string folder = finding.url + "/";
        if (path.starts_with(folder)) items.push_back(finding.json);
    }
    return items;
}

}  // namespace ov_native::channel_access
