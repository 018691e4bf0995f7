#pragma once
// The companion host the controller uses on this computer.

#include <memory>

#include "companion_protocol/secure_storage.hpp"
#include "orvane_core/companion.hpp"

namespace orvane {

std::unique_ptr<CompanionHost> makeCompanionHost(NativeSecretStore secrets, CompanionHost::Compressor compressor);

}  // namespace orvane
