#pragma once
// Which of the engine's candidate bundle identifiers belong to an application
// that is really installed: the system names a bundle for it and that
// bundle's own Info.plist, reached without a link, declares it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane_engine::OVInstalledOwners {

// The one bundle location the system names for an identifier, if any.
using Lookup = std::function<std::optional<std::string>(const std::string& identifier)>;

// A lookup over the applications in `folders`, searched once, on first use.
Lookup workspace_lookup(std::vector<std::string> folders);

// The candidates that passed, each once, ascending, spelled as given.
std::vector<std::string> observe(const std::vector<std::string>& candidates, const Lookup& lookup);

// The identifier the bundle at `location` declares as an application; none
// when any check fails.
std::optional<std::string> verifiedIdentifier(const std::string& location);

}  // namespace orvane_engine::OVInstalledOwners
