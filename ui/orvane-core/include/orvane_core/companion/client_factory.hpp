#pragma once
// The companion's client behind the controller's interface, for the phone
// side of compression on the paired computer.

#include <memory>

#include "orvane_core/companion.hpp"

namespace orvane::companion {
class CompanionClient;
}

namespace orvane {

// The controller's client over `client`, which the caller may keep for
// pairing; the interface's errors carry the protocol's codes and messages.
std::unique_ptr<CompanionClient> makeCompanionClient(std::shared_ptr<companion::CompanionClient> client);

}  // namespace orvane
