#include <set>

#include <nlohmann/json.hpp>

#include <ov_core/photo_removals.hpp>
#include <ov_json/value.hpp>

#include "ov_ffi/suggested_selections.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;

constexpr const char* kKeepFlags[] = {"protected", "globalKeeperAnchor", "utilityOnly", "qualityOnly"};

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

// The interface's member object in the removal rule's form: "assetId" stands
// in for a missing "id", "quality" for a missing "score"; a keep flag joins
// the member to the keeps.
void complete(json& element, std::set<std::string>& keeps) {
    if (!element.contains("id")) {
        const auto asset = element.find("assetId");
        element["id"] = asset != element.end() ? *asset : json(nullptr);
    }
    const json& id = element["id"];
    for (const char* flag : kKeepFlags) {
        const auto it = element.find(flag);
        if (id.is_string() && it != element.end() && it->is_boolean() && it->get<bool>()) {
            keeps.insert(id.get<std::string>());
            break;
        }
    }
    if (!element.contains("score")) {
        const auto quality = element.find("quality");
        element["score"] = quality != element.end() && quality->is_number() ? *quality : json(nullptr);
    }
}

}  // namespace

Outcome<std::vector<std::string>> suggested_selections(std::string_view members_json,
                                                       const std::vector<std::string>& manual_keeps, bool varied) {
    // Under the reader's size and nesting caps, so a huge or deep text is an
    // answer, never a crash.
    auto parsed = ov_json::parse_value(members_json);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_array()) return std::unexpected(invalid_type(*parsed, "an array of members"));

    std::set<std::string> keeps(manual_keeps.begin(), manual_keeps.end());
    std::vector<ov_core::photo::PhotoMember> members;
    members.reserve(parsed->size());
    for (json& element : *parsed) {
        if (!element.is_object()) return std::unexpected(invalid_type(element, "struct PhotoMember"));
        complete(element, keeps);
        auto member = ov_core::photo::PhotoMember::deserialize(element);
        if (!member) return std::unexpected(std::move(member.error()));
        members.push_back(std::move(*member));
    }

    const std::set<std::string> suggested = ov_core::photo::suggested_photo_removals(members, keeps, varied);
    return std::vector<std::string>(suggested.begin(), suggested.end());
}

}  // namespace ov_ffi::runtime
