#pragma once
// The phone side of the companion protocol: pairing from the computer's
// code, sealed requests, verified chunked uploads and downloads that resume,
// compression requests and job polls. Runs on the user interface's thread;
// transfers stop cooperatively when the transfer generation moves on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_protocol/envelope.hpp"
#include "companion_protocol/secure_storage.hpp"
#include "companion_protocol/shared.hpp"
#include "orvane_companion/http.hpp"
#include "platform/ui/async.hpp"

namespace orvane::companion {

inline constexpr std::size_t kClientChunkBytes = 262144;
inline constexpr std::size_t kMaxAnswerBytes = 524288;
inline constexpr std::int64_t kListPageSize = 20;
// The identity file name of the device key; it lives in the secret store only.
inline constexpr std::string_view kDeviceKeyName = "device-key.json";
inline constexpr std::string_view kPairedHostFile = "paired-host.json";

// What a pairing code says.
struct PairingCode {
    std::string host;  // IPv4, dotted
    int port = 0;
    Bytes key;  // the computer's X25519 public key
    std::string token;
};
// CompanionException `pairing` "Invalid pairing code." for anything but a
// version 1 code with an IPv4 host, a port, a 32-byte key and a token.
PairingCode parse_pairing_uri(std::string_view uri);

// The partial file and resume record of a download, beside the destination.
std::string partial_path(const std::string& destination, const std::string& id);
std::string resume_record_path(const std::string& destination, const std::string& id);

class CompanionClient {
public:
    using HttpFactory = std::function<std::unique_ptr<HttpClient>()>;

    // `directory` holds paired-host.json (made private on first save); the
    // device key lives in `secrets`. Without a factory, Qt's HTTP is used.
    CompanionClient(std::string directory, NativeSecretStore secrets, HttpFactory http = {});
    ~CompanionClient();
    CompanionClient(const CompanionClient&) = delete;
    CompanionClient& operator=(const CompanionClient&) = delete;

    platform::ui::Broadcast<CompanionEvent>& events() noexcept { return _events; }
    // Holds an envelope key, a session and the paired computer.
    bool connected() const noexcept { return _envelopeKey && _session && _pairedHost; }

    // ---- pairing ----------------------------------------------------------------

    // Pairs with the computer of a scanned code: loads or makes the device
    // key, sends `pair` with the code's token, keeps the session and saves
    // the paired computer (never a key or the session) to paired-host.json.
    platform::ui::Task<nlohmann::json> pair(std::string uri);
    // Pairs again with the computer of paired-host.json, without a token, as
    // a trusted device does after the computer restarted its host; false
    // when no computer is stored.
    platform::ui::Task<bool> reconnect();

    // ---- requests -----------------------------------------------------------------

    // One sealed operation; its result object.
    platform::ui::Task<nlohmann::json> _request(std::string op, nlohmann::json args = nlohmann::json::object(),
                                                std::optional<std::string> token = std::nullopt);
    // One transfer step, tried up to three times, 200 and 400 ms apart;
    // CompanionExceptions are never retried.
    platform::ui::Task<nlohmann::json> _retry(std::function<platform::ui::Task<nlohmann::json>()> action,
                                              std::int64_t generation);

    // ---- operations ---------------------------------------------------------------

    platform::ui::Task<std::string> upload(std::string file, std::string id, nlohmann::json metadata = nullptr);
    platform::ui::Task<std::string> requestCompression(std::string transferId, std::string preset);
    platform::ui::Task<nlohmann::json> status(std::string id);
    platform::ui::Task<std::vector<nlohmann::json>> listJobs();
    platform::ui::Task<std::string> download(std::string id, std::string destination);

    void cancelTransfers();
    void disconnect(bool forget = false);
    void dispose();

    // ---- state ----------------------------------------------------------------------

    std::string _directory;
    NativeSecretStore _secrets;
    HttpFactory _makeHttp;
    std::unique_ptr<HttpClient> _http;
    platform::ui::Broadcast<CompanionEvent> _events;
    std::optional<EnvelopeKey> _envelopeKey;
    std::optional<std::string> _session;
    std::string _deviceKey;  // public, base64url
    std::optional<platform::crypto::KeyPair> _devicePair;
    std::optional<std::string> _endpoint;
    std::optional<nlohmann::json> _pairedHost;
    std::int64_t _generation = 0;
    bool _disposed = false;
    // The clock of the retry pauses.
    platform::ui::Clock* _clock = &platform::ui::system_clock();
    // Milliseconds since 1970, for each request's time.
    std::function<std::int64_t()> _nowMs;

private:
    void check(std::int64_t generation) const;
    void end_connection(bool forget, bool renew);
    void report(std::string state, std::string id, std::int64_t completed, std::int64_t total, std::string message);
    platform::ui::Task<> load_device_key();
    platform::ui::Task<nlohmann::json> pair_with(PairingCode code, std::optional<std::string> token);
};

}  // namespace orvane::companion
