#pragma once
// The applications installed in the Applications folders, as the cache and
// application-data stages judge Library folders against them.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov_native/engine.hpp"

namespace ov_native {

struct InstalledApplications {
    TextSet identifiers;
    // Lower-cased application name to (bundle identifier, bundle path); a
    // later bundle of the same name replaces an earlier one.
    std::map<std::string, std::pair<std::string, std::string>> by_name;
};

// Every "<name>.app" bundle with an identifier in the folders, searched in
// order and below, never inside a bundle and never into hidden entries.
// Folders that are missing or cannot be read are passed over.
InstalledApplications installed_applications(const std::vector<std::string>& folders);

// Lower case by Unicode simple case mapping (ASCII alone for text that is
// not UTF-8), so names compare as the user reads them.
std::string lower_case(std::string_view text);

}  // namespace ov_native
