#pragma once
// The protocol's client behind the controller's interface.

#include <memory>

#include "orvane_companion/client.hpp"

namespace orvane {

// The controller's interface, declared by the user interface's core; the
// caller that uses the answer includes it.
class CompanionClient;

// The controller's client over `client`, which the caller may keep for
// pairing; the interface's errors carry the protocol's codes and messages.
std::unique_ptr<orvane::CompanionClient> makeCompanionClient(std::shared_ptr<companion::CompanionClient> client);

}  // namespace orvane
