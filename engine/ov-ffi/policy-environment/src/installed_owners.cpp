// Installed application owners: which bundle identifiers the scan's findings
// point at, and rewriting the application-cache findings once the native
// side has said which of them are installed.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ov_ffi/policy_environment.hpp"
#include "ov_store/error.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::policy_environment {

namespace {

// The pointer refers into `record`, so it is good only while that record lives and the member is
// left alone. Null stands alike for a record that is no object, an absent key and a value that is
// not a string.
const std::string* text_member(const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace

std::vector<std::string> owner_candidates(const std::vector<nlohmann::json>& findings, std::string_view home) {
    std::vector<std::string> owners;
    for (const auto& record : findings) {
        const std::string* path = text_member(record, "path");
        if (!path) continue;
        if (auto owner = cache_owner(*path, home)) owners.push_back(std::move(*owner));
    }
    // std::unique drops only neighbouring equals, so the sort has to come first. It also gives the
    // same order as the std::set in the overload below.
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}

std::expected<std::vector<std::string>, std::string> owner_candidates(const ov_store::Store& store,
                                                                      std::string_view job_id, std::string_view home) {
    // The set sorts and removes duplicates as the walk goes, so the findings need not be held in
    // memory together.
    std::set<std::string> owners;
    auto walked = store.each_finding(job_id, [&](const nlohmann::json& record) {
        if (const std::string* path = text_member(record, "path"))
            if (auto owner = cache_owner(*path, home)) owners.insert(std::move(*owner));
        return true;
    });
    if (!walked) return std::unexpected(walked.error().display());
    return std::vector<std::string>(owners.begin(), owners.end());
}

std::expected<void, std::string> apply_installed_owners(const ov_store::Store& store, std::string_view job_id,
                                                        std::string_view home, const std::vector<std::string>& owners) {
    const std::set<std::string, std::less<>> installed(owners.begin(), owners.end());
    // only the application-cache findings are kept, and rewritten once the walk is over
    std::vector<nlohmann::json> changed;
    auto walked = store.each_finding(job_id, [&](const nlohmann::json& found) {
        const std::string* path = text_member(found, "path");
        if (!path) return true;
        auto owner = cache_owner(*path, home);
        if (!owner) return true;
        const std::string* category = text_member(found, "category");
        // Both categories pass, so a later call with other owners can turn a finding either way:
        // one saved as "App leftovers" becomes "App caches" once its owner is in the list.
        if (!category || (*category != "App caches" && *category != "App leftovers")) return true;
        const bool present = installed.contains(*owner);
        // The whole record is copied because the update below is given a full record; fields other
        // than owner, tier and category stay as they were.
        nlohmann::json record = found;
        record["owner"] = *owner;
        record["tier"] = present ? "recommended" : "review";
        record["category"] = present ? "App caches" : "App leftovers";
        changed.push_back(std::move(record));
        return true;
    });
    // A failed walk returns here, before any finding has been rewritten.
    if (!walked) return std::unexpected(walked.error().display());
    for (const nlohmann::json& record : changed) {
        const std::string* id = text_member(record, "id");
        if (!id) return std::unexpected(std::string("Missing finding id"));
        // Updates go one by one in walk order, and the first that fails ends the call without
        // trying the rest.
        if (auto written = store.update_saved_finding(job_id, *id, record); !written)
            return std::unexpected(written.error().display());
    }
    return {};
}

}  // namespace ov_ffi::policy_environment
