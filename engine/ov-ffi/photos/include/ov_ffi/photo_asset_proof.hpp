#pragma once
// What the native side proves of each Photos asset it is about to delete.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ov_core/safety.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

// The current assets: an object from asset id to its proof, each proof an
// object with all five members (others ignored) or an array of the five
// values in member order. The reader's text otherwise.
Outcome<std::map<std::string, ov_core::safety::PhotoAssetProof>> read_photo_asset_proofs(const nlohmann::json& current);

}  // namespace ov_ffi::runtime
