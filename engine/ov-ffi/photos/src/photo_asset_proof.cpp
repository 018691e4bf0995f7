/*
 * Reads a JSON object into a map of proofs keyed by asset id; one value that does not read fails
 * the whole call, so no partial map is returned.
 */
#include "ov_ffi/photo_asset_proof.hpp"

#include <nlohmann/json.hpp>

#include "ov_core/json.hpp"

namespace ov_ffi::runtime {

using ov_core::safety::PhotoAssetProof;

Outcome<std::map<std::string, PhotoAssetProof>> read_photo_asset_proofs(const nlohmann::json& current) {
    // An empty object passes and gives an empty map.
    if (!current.is_object()) return std::unexpected(std::string("invalid type: expected a map of asset proofs"));
    std::map<std::string, PhotoAssetProof> proofs;
    for (const auto& [asset, value] : current.items()) {
        auto proof = ov_core::read_json<PhotoAssetProof>(value);
        if (!proof) return std::unexpected(std::move(proof.error()));
        proofs.emplace(asset, std::move(*proof));
    }
    return proofs;
}

}  // namespace ov_ffi::runtime
