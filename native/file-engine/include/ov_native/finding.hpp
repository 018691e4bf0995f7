#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_native/model.hpp"

namespace ov_native {

// One finding of a scan; `json` is the item as the user interface gets it.
struct OVFinding {
    std::string id;
    std::string url;
    std::optional<OVSnapshot> snapshot;
    std::optional<std::string> owner;
    nlohmann::json json = nlohmann::json::object();
};

}  // namespace ov_native
