#include <algorithm>

#include "json_fields.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"

namespace ov_native {
namespace {

using nlohmann::json;

constexpr double kProbeIdleTimeout = 60.0;  // seconds
constexpr const char* kAnalysisOnly =
    "Read access verified. This location is analysis only; automatic deletion is unavailable.";
constexpr const char* kCheckEveryLocation = "Check access to every included location before scanning";

}  // namespace

Result<json> OVMacEngine::probe_access(const std::string& job, const std::string& id,
                                       const std::optional<std::string>& root,
                                       const std::optional<std::string>& session_id) {
    const auto catalogue = access_locations(root);
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == id; });
    if (entry == catalogue.end()) return std::unexpected(OVError{"Unknown scan location"});
    access_state.verified_access.erase(entry->path);

    json answer = {{"id", id}, {"path", entry->path}};
    auto probed = [&]() -> Result<json> {
        auto location = entry->json();
        if (!location) return std::unexpected(OVError{std::move(location.error())});
        json request = {{"mode", "probe"}, {"location", std::move(*location)}};
        if (entry->kind == "recovery" && session_id) {
            if (!is_uuid_text(*session_id)) return std::unexpected(OVError{"Unknown recovery session"});
            request["mode"] = "probeRecovery";
            request["sessionId"] = *session_id;
        }
        auto lines = read_worker(job, request, kProbeIdleTimeout);
        if (!lines) return std::unexpected(std::move(lines.error()));
        for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
            const auto type = line->find("type");
            if (type != line->end() && *type == "access") return std::move(*line);
        }
        return std::unexpected(OVError{"The access check did not return a result"});
    }();

    if (probed) {
        for (auto& [key, value] : probed->items()) answer[key] = value;
        const auto status = probed->find("status");
        if (status != probed->end() && *status == "ready") {
            if (entry->kind == "analysis") {
                const auto reason = probed->find("reason");
                answer["reason"] =
                    std::string(kAnalysisOnly) +
                    (reason != probed->end() && reason->is_string() ? " " + reason->get<std::string>() : std::string());
            }
            access_state.verified_access[entry->path] = *entry;
            const auto storage = probed->find("storage");
            if (storage != probed->end() && storage->is_object())
                access_state.verified_storage[entry->path] = *storage;
            else
                access_state.verified_storage.erase(entry->path);
            const auto children = probed->find("children");
            if (children != probed->end() && strings(*children))
                access_state.verified_children[entry->path] = children->get<std::vector<std::string>>();
            else
                access_state.verified_children.erase(entry->path);
            if (entry->kind == "recovery" && access_state.recovery_roots) {
                const auto recorded = probed->find("paths");
                if (recorded != probed->end() && strings(*recorded))
                    for (const auto& path : *recorded)
                        access_state.verified_recovery_paths.insert(path.get<std::string>());
                else
                    access_state.recovery_roots->insert(entry->path);
            }
        }
    } else {
        if (workers_.cancelled(job)) return std::unexpected(std::move(probed.error()));
        answer["status"] = "unavailable";
        answer["reason"] = probed.error().description();
    }
    access_state.verify_recovery_access =
        access_state.verified_access.contains(ov_base::paths::join_from_root(settings.home, ".Trash"));
    return answer;
}

Result<json> OVMacEngine::freeze_access(const std::vector<std::string>& ids, const std::optional<std::string>& root) {
    const auto catalogue = access_locations(root);
    const TextSet distinct(ids.begin(), ids.end());
    if (ids.empty() || distinct.size() != ids.size()) return std::unexpected(OVError{"Choose the locations to scan"});
    std::vector<OVAccessLocation> chosen;
    for (const auto& id : ids) {
        const auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& e) { return e.id == id; });
        if (entry != catalogue.end()) chosen.push_back(*entry);
    }
    if (chosen.size() < ids.size()) return std::unexpected(OVError{kCheckEveryLocation});
    for (const auto& entry : chosen)
        if (!access_state.verified_access.contains(entry.path)) return std::unexpected(OVError{kCheckEveryLocation});
    if (std::all_of(chosen.begin(), chosen.end(), [](const auto& e) { return e.kind == "recovery"; }))
        return std::unexpected(OVError{"Choose at least one readable scan location"});
    json locations = json::array();
    for (const auto& entry : chosen) {
        auto location = entry.json();
        if (!location) return std::unexpected(OVError{std::move(location.error())});
        locations.push_back(std::move(*location));
    }
    auto token = new_uuid();
    if (!token) return std::unexpected(SystemError{"RAND_bytes", EIO, nullptr});

    access_state.verify_recovery_access =
        std::any_of(chosen.begin(), chosen.end(), [](const auto& e) { return e.kind == "recovery"; });
    std::vector<const OVAccessLocation*> scanned;
    for (const auto& entry : chosen)
        if (entry.kind != "recovery") scanned.push_back(&entry);
    if (scanned.size() == 1) {
        const auto storage = access_state.verified_storage.find(scanned.front()->path);
        access_state.prepared_storage = storage != access_state.verified_storage.end()
                                            ? std::optional<StorageRecord>(storage->second)
                                            : std::nullopt;
    } else {
        access_state.prepared_storage = storage(settings.home);
    }
    access_state.prepared_token = *token;
    access_state.prepared_locations = chosen;
    return json{{"token", std::move(*token)}, {"locations", std::move(locations)}};
}

}  // namespace ov_native
