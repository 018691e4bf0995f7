#pragma once
// The companion host: the computer's side of the phone companion. It runs
// on the user interface's single thread; steps that wait for a file or a
// secret-store exchange are ordered per key with `_locked`.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_protocol/envelope.hpp"
#include "companion_protocol/secure_storage.hpp"
#include "companion_protocol/shared.hpp"
#include "companion_protocol/transfer.hpp"
#include "platform/http/server.hpp"
#include "platform/ui/async.hpp"

namespace orvane::companion {

// The value of every trust entry: fixed, ten ASCII characters; entries
// written by one build must be recognised by the next.
inline constexpr std::string_view kTrustMarker = "orvane-ok1";
inline constexpr std::size_t kMaxTrustedDevices = 256;
// The per-key chain that trust changes share.
inline constexpr std::string_view kTrustChain = "__trust_config";

inline constexpr std::int64_t kMaxUploadBytes = 107374182400;  // 100 GiB

// The records of the archive by id, in insertion order (the loaded ones in
// the order the folder listed them).
class ManifestTable {
public:
    nlohmann::json* find(std::string_view id);
    const nlohmann::json* find(std::string_view id) const;
    // Replaces the record of that id in place, or appends it.
    void put(const std::string& id, nlohmann::json record);
    // Keeps only the records for which `keep` holds, in order.
    void keep_if(const std::function<bool(const std::string& id, const nlohmann::json& record)>& keep);
    void clear();
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<std::pair<std::string, nlohmann::json>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

inline constexpr std::size_t kMaxRequestBytes = 524288;
inline constexpr std::int64_t kTimeWindowMs = 300'000;
inline constexpr std::int64_t kPairingWindowMs = 600'000;

// Request ids already spent, per device. An entry is kept until both its
// receipt and the request's own time are more than the time window in the
// past, so a request can never be accepted twice while its time still
// passes the window; removal costs a heap step per entry.
class ReplayCache {
public:
    // Removes the entries that expired strictly before `now`.
    void prune(std::int64_t now);
    // False when the key is present; otherwise records it.
    bool insert(const std::string& key, std::int64_t received, std::int64_t sent);
    bool contains(const std::string& key) const { return expiry_.contains(key); }
    std::size_t size() const noexcept { return expiry_.size(); }
    void clear() noexcept {
        heap_.clear();
        expiry_.clear();
    }

private:
    std::unordered_map<std::string, std::int64_t> expiry_;
    std::vector<std::pair<std::int64_t, const std::string*>> heap_;  // earliest expiry on top
};

// The pairing URI of a host address, port, public key and token.
std::string pairing_uri(std::string_view host, int port, std::string_view key, std::string_view token);

// Where a data file stood after our last write to it, and the SHA-256 of
// its bytes so far: trusted while the file's identity is still this one.
struct UploadDigest;

class CompanionHost {
public:
    // Asked to compress one verified original: jobId, inputPath,
    // outputDirectory, preset; completes with the compression's result.
    using Compressor = std::function<platform::ui::Task<nlohmann::json>(nlohmann::json request)>;

    explicit CompanionHost(NativeSecretStore secrets, std::int64_t maxUploadBytes = kMaxUploadBytes);
    ~CompanionHost();
    CompanionHost(const CompanionHost&) = delete;
    CompanionHost& operator=(const CompanionHost&) = delete;

    // The host's events; several listeners may subscribe, and events sent
    // while nobody listens are lost.
    platform::ui::Broadcast<CompanionEvent>& events() noexcept { return _events; }

    // ---- the server ---------------------------------------------------------------

    // Opens the archive, loads the identity, binds the advertised address
    // and opens a pairing window (StateError "Host already running.").
    platform::ui::Task<> start(std::string folder);
    // Closes the server, dropping open connections, and forgets the
    // pairing data; a stopped host only emits "disconnected" again.
    platform::ui::Task<> stop();
    bool running() const noexcept { return _server != nullptr; }
    // StateError "Start the companion host before pairing." when stopped.
    std::string pairingPayload() const;

    // The steps of a request after its body was read: the answer.
    platform::ui::Task<platform::http::Response> _handle(platform::http::Request request);
    platform::http::Response _reply(const EnvelopeKey& key, const std::string& requestId,
                                    const nlohmann::ordered_json& result) const;
    static bool _localAddress(std::string_view address);
    // The server's gate, run before any body byte: 403, 404, 413 or none.
    static std::optional<int> admit(const platform::http::Head& head);

    // ---- compression jobs -------------------------------------------------------------

    // A progress report of a running job's compression; others are ignored.
    void reportProgress(const std::string& jobId, const std::string& label, double progress);
    // Runs one job to its end; never fails.
    platform::ui::Task<> _compress(std::string jobId, std::string sourceId);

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
    // The last load of the trusted set completed: until then an empty set
    // says nothing about which devices hold trust.
    bool trustLoaded() const noexcept { return _trustLoaded; }

    std::string _trustAccount(std::string_view peerId) const;
    void _writePeerIndex(const std::vector<std::string>& ids) const;
    // A list of at most 256 peer ids; CompanionException `identity` else.
    static std::vector<std::string> _checkedPeers(const nlohmann::json& value);

    // ---- the archive -------------------------------------------------------------

    // Opens or reloads the archive folder (StateError when the switch is
    // not allowed); completes when its records are loaded.
    platform::ui::Task<> openArchive(std::string directory);
    // A trusted device's operation: its result, or a CompanionException for
    // the phone; any other failure is the request's generic failure.
    platform::ui::Task<nlohmann::ordered_json> _dispatch(std::string op, nlohmann::json args, std::string peerId);

    const nlohmann::json& _owned(const nlohmann::json& id, std::string_view peerId) const;
    std::string _dataFile(const nlohmann::json& id) const;
    // `settled` false: the record's rename need not be on disk before the
    // answer, as for an upload's offset, whose previous value the phone can
    // resume from as well.
    platform::ui::Task<> _persist(nlohmann::json record, bool settled = true) const;
    // The record's public members in their stated order, as they go on the wire.
    static nlohmann::ordered_json _publicManifest(const nlohmann::json& record);
    static nlohmann::json _metadata(const nlohmann::json& value) { return photo_metadata(value); }

    // ---- the computer's own uses ----------------------------------------------------

    // Ready originals of every device, with `deviceId` and `bundleComplete`.
    nlohmann::json listLocalArchives() const;
    // The resolved path of a ready transfer's data file, verified whole.
    platform::ui::Task<std::string> resolveArchivePath(std::string id);
    // A verified copy at `destination`, never over another file.
    platform::ui::Task<std::string> exportArchive(std::string id, std::string destination);
    // The last storage report of each trusted device.
    nlohmann::json deviceStorage() const;

    // ---- per-key chains -------------------------------------------------------

    // Runs `action` after every earlier action chained under `key` has
    // ended, failed ones included; answers its result or failure.
    template <class T>
    platform::ui::Task<T> _locked(std::string key, std::function<platform::ui::Task<T>()> action);

    // ---- state --------------------------------------------------------------------

    Compressor compressor;
    const std::int64_t _maxUploadBytes;
    NativeSecretStore _secrets;
    platform::ui::Broadcast<CompanionEvent> _events;
    ManifestTable _manifests;
    std::vector<std::string> _trusted;
    bool _trustLoaded = false;
    std::map<std::string, nlohmann::json> _phoneStorage;
    std::map<std::string, std::shared_ptr<platform::ui::Completer<>>> _locks;
    std::optional<std::string> _archivePath;  // normalised
    std::optional<std::string> _directory;    // as opened
    std::set<std::string> _running;           // compression jobs running now
    // Set while the HTTP server runs: the archive is then never reloaded.
    bool _serving = false;
    // The host's clock, in milliseconds since 1970.
    std::function<std::int64_t()> _nowMs;
    std::map<std::string, std::shared_ptr<UploadDigest>> _uploadDigests;

    ReplayCache _replay;
    std::shared_ptr<platform::http::Server> _server;
    std::optional<platform::crypto::KeyPair> _key;
    std::string _publicKey;
    std::optional<std::string> _pairingPayload;
    std::optional<std::string> _pairingToken;
    std::optional<std::string> _session;
    std::optional<std::int64_t> _pairingDeadline;  // ms since 1970
    // The computer's IPv4 addresses, in the order the system lists them.
    std::function<std::expected<std::vector<platform::http::InterfaceAddress>, std::string>()> _interfaces =
        platform::http::ipv4_interfaces;
    platform::http::Limits _serverLimits;
    // The peer of a connection (getpeername when empty); for tests.
    std::function<std::optional<std::string>(int socket)> _peerAddress;

private:
    const std::string& archive_folder() const;
    platform::ui::Task<> grant_now(std::string peerId);
    platform::ui::Task<> revoke_now(std::string peerId);
    platform::ui::Task<std::vector<std::string>> migrate_trust_list(std::vector<std::string> candidates);

    nlohmann::ordered_json device_storage(const nlohmann::json& args, const std::string& peerId);
    nlohmann::ordered_json list(const nlohmann::json& args, const std::string& peerId) const;
    platform::ui::Task<nlohmann::ordered_json> upload_begin(std::string id, nlohmann::json args, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> upload_chunk(std::string id, nlohmann::json args, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> upload_finish(std::string id, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> download_chunk(std::string id, nlohmann::json args, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> compress(nlohmann::json args, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> create_job(std::string jobId, std::string sourceId, std::string preset, std::string peerId);
    platform::ui::Task<nlohmann::ordered_json> respond(nlohmann::json request, std::string peerId);
    platform::ui::Task<> serve(platform::http::Request request, platform::http::Responder responder);
    void load_manifests();
    // Cleared when the host goes, so that work posted from the server's
    // threads finds no host.
    std::shared_ptr<CompanionHost*> _alive;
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

}  // namespace orvane::companion
