#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_json/tree.hpp"

namespace ov_ffi::runtime {

namespace {

constexpr std::size_t kMaxNames = 4096;
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxInstalled = 4096;

}  // namespace

Outcome<std::set<std::string>> take_running_owners(Engine& engine, std::string_view missing) {
    if (!engine.running_owners) return refuse(missing);
    std::set<std::string> taken = std::move(*engine.running_owners);
    engine.running_owners.reset();
    return taken;
}

Outcome<void> submit_running_owners(const nlohmann::json& names) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    // the old observation goes first, so a refused submission leaves none
    engine.running_owners.reset();

    const bool texts = names.is_array() &&
                       std::all_of(names.begin(), names.end(), [](const nlohmann::json& n) { return n.is_string(); });
    if (!texts) {
        // only the failure goes through the record reader, for its wording
        auto read = ov_json::from_value<std::vector<std::string>>(names);
        return std::unexpected(read ? std::string("Running owners must be a list of texts") : read.error());
    }
    if (names.size() > kMaxNames) return refuse("Running-owner observation exceeds bounded names");
    std::set<std::string> observed;
    for (const nlohmann::json& n : names) {
        const auto& name = n.get_ref<const std::string&>();
        if (name.empty() || name.size() > kMaxNameBytes)
            return refuse("Running-owner observation exceeds bounded names");
        observed.insert(name);
    }
    engine.running_owners = std::move(observed);
    return {};
}

Outcome<std::vector<std::string>> installed_owner_candidates(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const auto scan = engine.scan_jobs.scans.find(std::string(job_id));
    if (scan == engine.scan_jobs.scans.end()) return refuse("Unknown scan");
    // one finding at a time: a whole home's findings never sit in memory together
    return policy_environment::owner_candidates(engine.store, job_id, scan->second.home);
}

Outcome<void> submit_installed_owners(std::string_view job_id, const std::vector<std::string>& identifiers) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    // bounded before anything is looked up
    if (identifiers.size() > kMaxInstalled) return refuse("Installed-owner observation too large");
    Engine& engine = lock->engine();
    const auto scan = engine.scan_jobs.scans.find(std::string(job_id));
    if (scan == engine.scan_jobs.scans.end()) return refuse("Unknown scan");
    ScanContext& context = scan->second;
    context.policy.submit_installed_owners(identifiers);
    if (auto applied = policy_environment::apply_installed_owners(engine.store, job_id, context.home, identifiers);
        !applied)
        return std::unexpected(applied.error());
    // The scan has usually completed by now, and a batch only goes to a
    // running job: the event is appended on its own.
    OV_TRY(engine.store.record_job_event(job_id, nlohmann::json{{"type", "policyUpdated"}}));
    return {};
}

}  // namespace ov_ffi::runtime
