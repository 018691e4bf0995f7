// The trust store of the host: one secret-store entry per trusted device,
// scoped by the archive folder, and the index peers.json that lists them.

#include <algorithm>

#include "companion_host/host.hpp"
#include "companion_protocol/identity.hpp"
#include "ov_base/paths.hpp"

namespace orvane::companion {

namespace {

// The index only names candidates. A device counts as trusted once its secret-store entry also
// holds kTrustMarker.
constexpr const char* kPeerIndex = "peers.json";
constexpr const char* kLegacyTrustList = "trusted.json";

// Keeps the first position of an id and drops repeats, which _checkedPeers lets through.
void add_once(std::vector<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

const std::string& CompanionHost::archive_folder() const {
    if (!_directory) throw std::runtime_error("Open the companion archive first.");
    return *_directory;
}

bool CompanionHost::is_trusted(std::string_view peerId) const {
    return std::find(_trusted.begin(), _trusted.end(), peerId) != _trusted.end();
}

// Returns the whole list or throws "identity" at the first bad entry, so nothing is accepted in
// part. An empty array passes; null is no array and is refused.
std::vector<std::string> CompanionHost::_checkedPeers(const nlohmann::json& value) {
    const auto refuse = [] { return CompanionException("identity", "Invalid trusted device index."); };
    if (!value.is_array() || value.size() > kMaxTrustedDevices) throw refuse();
    std::vector<std::string> ids;
    ids.reserve(value.size());
    for (const auto& id : value) {
        if (!id.is_string() || !is_peer_id(id.get_ref<const std::string&>())) throw refuse();
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

std::string CompanionHost::_trustAccount(std::string_view peerId) const {
    return "companion.trust." + _storageScope(archive_folder()) + "." + std::string(peerId);
}

void CompanionHost::_writePeerIndex(const std::vector<std::string>& ids) const {
    _saveJson(ov_base::paths::join(archive_folder(), kPeerIndex), nlohmann::json{{"peers", ids}});
}

// Nobody is trusted while this runs. A throw on the way leaves the list empty and _trustLoaded
// false, because both are set only at the end.
platform::ui::Task<> CompanionHost::_loadTrust() {
    _trusted.clear();
    _trustLoaded = false;
    const std::string folder = archive_folder();

    std::vector<std::string> candidates;
    if (auto index = read_json_file(folder, kPeerIndex)) {
        if (!index->is_object()) throw FormatException("The trusted device index is not a JSON object.");
        const auto peers = index->find("peers");
        // An index without "peers" becomes a null value here, which _checkedPeers refuses instead
        // of reading it as an empty list.
        for (const auto& id : _checkedPeers(peers == index->end() ? nlohmann::json() : *peers)) add_once(candidates, id);
    }
    candidates = co_await migrate_trust_list(std::move(candidates));

    // Only entries that read back as the marker count; the others stay in
    // the index until it is next written.
    std::vector<std::string> trusted;
    for (const auto& id : candidates) {
        const auto entry = co_await _secrets.read(_trustAccount(id));
        if (entry && *entry == kTrustMarker) trusted.push_back(id);
    }
    _trusted = std::move(trusted);
    _trustLoaded = true;
}

// Markers are written and confirmed first, then the index, and the old list is removed last. A
// stop anywhere before the removal leaves the old list in place, and the next load repeats the
// work with the same result.
platform::ui::Task<std::vector<std::string>> CompanionHost::migrate_trust_list(std::vector<std::string> candidates) {
    const std::string folder = archive_folder();
    auto legacy = read_json_file(folder, kLegacyTrustList);
    if (!legacy) co_return candidates;
    const auto ids = _checkedPeers(*legacy);
    for (const auto& id : ids) {
        const std::string account = _trustAccount(id);
        co_await _secrets.write(account, std::string(kTrustMarker));
        const auto back = co_await _secrets.read(account);
        if (!back || *back != kTrustMarker) throw SecureStorageException("Trusted device migration could not be confirmed.");
    }
    for (const auto& id : ids) add_once(candidates, id);
    _writePeerIndex(candidates);
    remove_file(folder, kLegacyTrustList);
    co_return candidates;
}

// Uses the same kTrustChain key as revoke. The steps inside check _trusted, wait on the secret
// store and then change it, so they count on no other grant or revocation coming in between.
platform::ui::Task<> CompanionHost::_grantTrust(std::string peerId) {
    return _locked<void>(std::string(kTrustChain), [this, peerId] { return grant_now(peerId); });
}

// Granting a trusted device again does nothing, even at the limit, because that check comes first.
platform::ui::Task<> CompanionHost::grant_now(std::string peerId) {
    if (is_trusted(peerId)) co_return;
    if (_trusted.size() >= kMaxTrustedDevices) throw CompanionException("capacity", "Trusted device limit reached.");
    const std::string account = _trustAccount(peerId);
    // If the index write below fails, this marker stays behind, but _loadTrust looks up only ids
    // named by the index or the old list.
    co_await _secrets.write(account, std::string(kTrustMarker));
    const auto back = co_await _secrets.read(account);
    if (!back || *back != kTrustMarker) throw SecureStorageException("Trusted device save was not confirmed.");
    auto ids = _trusted;
    ids.push_back(peerId);
    _writePeerIndex(ids);
    // Trusted in memory only once the entry and the index are both written.
    _trusted = std::move(ids);
}

platform::ui::Task<> CompanionHost::revoke(std::string peerId) {
    return _locked<void>(std::string(kTrustChain), [this, peerId] { return revoke_now(peerId); });
}

// An id that is not on the list passes through all the steps too, so a revocation that stopped
// halfway can be repeated.
platform::ui::Task<> CompanionHost::revoke_now(std::string peerId) {
    // Called only for its throw: a malformed id is refused before it becomes part of an account
    // name.
    _checkedPeers(nlohmann::json::array({peerId}));
    const std::string account = _trustAccount(peerId);
    co_await _secrets.remove(account);
    if (co_await _secrets.read(account)) throw SecureStorageException("Trusted device removal was not confirmed.");
    // Memory goes before the index. If the index write fails, the device is already untrusted, and
    // a later load drops its id because the marker is gone.
    std::erase(_trusted, peerId);
    _phoneStorage.erase(peerId);
    _writePeerIndex(_trusted);
}

}  // namespace orvane::companion
