#pragma once
// The companion host the controller uses on this computer.

#include <memory>

#include "orvane_core/companion.hpp"
#include "orvane_core/secure_storage.hpp"

namespace orvane {

std::unique_ptr<CompanionHost> makeCompanionHost(NativeSecretStore secrets, CompanionHost::Compressor compressor);

}  // namespace orvane
