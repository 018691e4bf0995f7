#pragma once
// The companion host: the computer's side of the phone companion. It runs
// on the user interface's single thread; steps that wait for a file or a
// secret-store exchange are ordered per key with `_locked`.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane_core/companion/shared.hpp"
#include "orvane_core/secure_storage.hpp"
#include "platform/ui/async.hpp"

namespace orvane {

// The value of every trust entry: fixed, ten ASCII characters; entries
// written by one build must be recognised by the next.
inline constexpr std::string_view kTrustMarker = "orvane-ok1";
inline constexpr std::size_t kMaxTrustedDevices = 256;
// The per-key chain that trust changes share.
inline constexpr std::string_view kTrustChain = "__trust_config";

class CompanionHost {
public:
    explicit CompanionHost(NativeSecretStore secrets);
    CompanionHost(const CompanionHost&) = delete;
    CompanionHost& operator=(const CompanionHost&) = delete;

    // The host's events; several listeners may subscribe, and events sent
    // while nobody listens are lost.
    platform::ui::Broadcast<CompanionEvent>& events() noexcept { return _events; }

    // ---- trust ------------------------------------------------------------------

    // Rebuilds the trusted set from peers.json, the secret store and a
    // legacy trusted.json; any failure leaves it empty.
    platform::ui::Task<> _loadTrust();
    // Trusts a device (CompanionException `capacity` past 256).
    platform::ui::Task<> _grantTrust(std::string peerId);
    // Ends a device's trust; a well-formed id that is not trusted is fine.
    platform::ui::Task<> revoke(std::string peerId);
    // The trusted peer ids, a copy in trust order.
    std::vector<std::string> trustedDevices() const { return _trusted; }
    bool is_trusted(std::string_view peerId) const;

    std::string _trustAccount(std::string_view peerId) const;
    void _writePeerIndex(const std::vector<std::string>& ids) const;
    // A list of at most 256 peer ids; CompanionException `identity` else.
    static std::vector<std::string> _checkedPeers(const nlohmann::json& value);

    // ---- per-key chains -------------------------------------------------------

    // Runs `action` after every earlier action chained under `key` has
    // ended, failed ones included; answers its result or failure.
    template <class T>
    platform::ui::Task<T> _locked(std::string key, std::function<platform::ui::Task<T>()> action);

    // ---- state --------------------------------------------------------------------

    NativeSecretStore _secrets;
    platform::ui::Broadcast<CompanionEvent> _events;
    std::vector<std::string> _trusted;
    std::map<std::string, nlohmann::json> _phoneStorage;
    std::map<std::string, std::shared_ptr<platform::ui::Completer<>>> _locks;
    std::optional<std::string> _archivePath;  // normalised
    std::optional<std::string> _directory;    // as opened

private:
    const std::string& archive_folder() const;
    platform::ui::Task<> grant_now(std::string peerId);
    platform::ui::Task<> revoke_now(std::string peerId);
    platform::ui::Task<std::vector<std::string>> migrate_trust_list(std::vector<std::string> candidates);
};

template <class T>
platform::ui::Task<T> CompanionHost::_locked(std::string key, std::function<platform::ui::Task<T>()> action) {
    std::shared_ptr<platform::ui::Completer<>> previous;
    if (auto found = _locks.find(key); found != _locks.end()) previous = found->second;
    auto mine = std::make_shared<platform::ui::Completer<>>();
    _locks[key] = mine;  // before waiting, so the next call queues behind this one
    if (previous) co_await *previous;

    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action();
            result.emplace(true);
        } else {
            result.emplace(co_await action());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    mine->complete();
    if (auto found = _locks.find(key); found != _locks.end() && found->second == mine) _locks.erase(found);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace orvane
