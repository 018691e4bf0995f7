#pragma once
// The few members of a finding the store reads, and the texts it writes.

#include <string_view>

#include <nlohmann/json.hpp>

namespace ov_store {

// The rule of the user-facing list, as SQL on a row's data (`d`): only a JSON
// true "internal" or a JSON false "visibleFinding" hides a finding.
#define OV_STORE_VISIBLE(d) \
    "json_type(" d ",'$.internal') IS NOT 'true' AND json_type(" d ",'$.visibleFinding') IS NOT 'false'"
inline constexpr std::string_view kVisibleFindings =
    "SELECT data FROM findings WHERE job_id=?1 AND " OV_STORE_VISIBLE("data") " ORDER BY id";

// A member of an object; nullptr (JSON null) when missing or not an object.
inline const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

inline bool member_is_text(const nlohmann::json& v, std::string_view key, std::string_view text) {
    const nlohmann::json* m = member(v, key);
    return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

inline bool member_is_bool(const nlohmann::json& v, std::string_view key, bool b) {
    const nlohmann::json* m = member(v, key);
    return m && m->is_boolean() && m->get<bool>() == b;
}

// Value equality that keeps integers and floating-point numbers apart (1 is not
// 1.0), unlike nlohmann's operator==; a missing member passes nullptr = null.
bool same_value(const nlohmann::json* a, const nlohmann::json* b);

// What the user-facing list hides: "internal" true or "visibleFinding" false.
inline bool hidden(const nlohmann::json& finding) {
    return member_is_bool(finding, "internal", true) || member_is_bool(finding, "visibleFinding", false);
}

inline bool actionable(const nlohmann::json& finding) {
    const nlohmann::json* path = member(finding, "path");
    return path && path->is_string() &&
           (member_is_text(finding, "action", "trash") || member_is_text(finding, "action", "tool"));
}

}  // namespace ov_store
