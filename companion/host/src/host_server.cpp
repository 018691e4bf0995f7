// The host's server: start and stop, the pairing code, and the checks every
// request passes before its operation runs.
//
// The server's threads read a request up to its whole body (address,
// method, path and length are checked before any body byte); the rest runs
// here on the main thread, where the trust, session and replay checks of
// one request happen without a wait between them.

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "companion_host/host.hpp"
#include "companion_protocol/identity.hpp"
#include "companion_protocol/wire.hpp"
#include "ov_json/value.hpp"

namespace orvane::companion {

using nlohmann::json;
using nlohmann::ordered_json;
using wire::integer;
using wire::member;
using wire::text;
namespace http = platform::http;

// ---- the replay cache ---------------------------------------------------------------

namespace {
// The standard heap functions put the largest element in front; reversing the comparison puts the
// earliest expiry there, which is the one prune needs first.
const auto later_first = [](const std::pair<std::int64_t, const std::string*>& a,
                            const std::pair<std::int64_t, const std::string*>& b) { return a.first > b.first; };
}  // namespace

// Drops entries whose expiry lies strictly before now. An entry expiring exactly now stays,
// because respond still accepts a skew equal to the window.
void ReplayCache::prune(std::int64_t now) {
    while (!heap_.empty() && heap_.front().first < now) {
        std::pop_heap(heap_.begin(), heap_.end(), later_first);
        // Erased through an iterator while the heap slot still names the key: the pointer leads
        // into the map node that is about to go, so the slot must not be read after this line.
        expiry_.erase(expiry_.find(*heap_.back().second));
        heap_.pop_back();
    }
}

// Returns false if the key is already held, leaving the first entry's expiry as it was.
bool ReplayCache::insert(const std::string& key, std::int64_t received, std::int64_t sent) {
    // The later of the two times counts because a phone's clock may run ahead. With a window W, a
    // request stamped 10 s in the future stays acceptable until its stamp plus W, so an entry kept
    // only until arrival plus W would be gone 10 s too early and the request could run twice.
    const std::int64_t expires = std::max(received, sent) + kTimeWindowMs;
    const auto [entry, added] = expiry_.emplace(key, expires);
    if (!added) return false;
    // The map's nodes never move: the heap names each entry by its key there.
    heap_.emplace_back(expires, &entry->first);
    std::push_heap(heap_.begin(), heap_.end(), later_first);
    return true;
}

// ---- the pairing code ---------------------------------------------------------------

namespace {

// Writes one query component in form encoding: a space becomes '+', so a literal '+' must become
// "%2B". This matters for base64 text, whose '+', '/' and '=' would otherwise be misread.
void append_component(std::string& out, std::string_view value) {
    static const char* const hex = "0123456789ABCDEF";
    // The unsigned type is needed for the hex lookup: a byte such as 0xC3 held in a signed char
    // would be negative and index outside the digits. Here it gives 'C' and '3'.
    for (unsigned char c : value) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// Text that is not a dotted IPv4 address also yields true, so start passes over such interfaces,
// IPv6 ones included.
bool loopback_or_link_local(std::string_view dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(dotted).c_str(), &address) != 1) return true;
    // In host order the top byte is the first number: 127.x.x.x is caught by shifting 24 bits, and
    // 169.254.x.x by comparing the top 16 bits.
    const std::uint32_t ip = ntohl(address.s_addr);
    return (ip >> 24) == 127 || (ip >> 16) == ((169u << 8) | 254u);
}

}  // namespace

// The pairs are written in the order given here, so the same input yields the same text. Names and
// values both pass through append_component.
std::string pairing_uri(std::string_view host, int port, std::string_view key, std::string_view token) {
    std::string uri = "orvane://pair?";
    const std::pair<std::string_view, std::string> parameters[] = {
        {"v", "1"}, {"host", std::string(host)}, {"port", std::to_string(port)}, {"key", std::string(key)},
        {"token", std::string(token)}};
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (!first) uri += '&';
        first = false;
        append_component(uri, name);
        uri += '=';
        append_component(uri, value);
    }
    return uri;
}

// ---- the address check ----------------------------------------------------------------

bool CompanionHost::_localAddress(std::string_view address) {
    if (address.empty()) return false;
    // A scope ("fe80::1%eth0") says nothing about the address itself.
    const std::string plain(address.substr(0, address.find('%')));
    // Filled either from a mapped IPv6 address or from a plain IPv4 one, so both forms meet the
    // same range test at the end.
    std::uint8_t v4[4];
    in6_addr v6{};
    if (::inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
        const std::uint8_t* b = v6.s6_addr;
        static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::equal(b, b + 16, loopback)) return true;
        const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
        // The private IPv6 ranges: fc00::/7 is a first byte of FC or FD, and link-local fe80::/10
        // is FE followed by 80 to BF.
        if (!mapped) return b[0] == 0xFC || b[0] == 0xFD || (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF);
        std::copy(b + 12, b + 16, v4);
    } else if (in_addr a{}; ::inet_pton(AF_INET, plain.c_str(), &a) == 1) {
        // s_addr is in network order, so a plain byte copy puts the first number of the address in
        // v4[0] on any machine.
        std::memcpy(v4, &a.s_addr, 4);
    } else {
        return false;
    }
    return v4[0] == 10 || v4[0] == 127 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254);
}

// Runs on the head alone; an empty result lets the request go on. The address comes first, so an
// outside caller gets 403 whatever path it tries. A head without a declared length passes the size
// test here.
std::optional<int> CompanionHost::admit(const http::Head& head) {
    if (!_localAddress(head.remote_address)) return 403;
    if (head.method != "POST" || head.path != "/v1") return 404;
    if (head.content_length && *head.content_length > kMaxRequestBytes) return 413;
    return std::nullopt;
}

// ---- start and stop ---------------------------------------------------------------------

std::string CompanionHost::pairingPayload() const {
    if (!_server || !_pairingPayload) throw StateError("Start the companion host before pairing.");
    return *_pairingPayload;
}

platform::ui::Task<> CompanionHost::start(std::string folder) {
    // Tested here to fail early and again after the two waits, during which another start may have
    // finished. From the second test to the end nothing waits, so two starts cannot both put up a
    // server.
    if (_server) throw StateError("Host already running.");
    co_await openArchive(folder);
    const platform::crypto::KeyPair key = co_await _loadKey(_secrets, archive_folder(), "host-key.json");
    if (_server) throw StateError("Host already running.");
    _key = key;
    _publicKey = _b64(key.public_key);

    // The address the code advertises is the only one bound: a phone on
    // another network of this computer cannot reach the server.
    auto interfaces = _interfaces ? _interfaces() : std::expected<std::vector<http::InterfaceAddress>, std::string>{};
    if (!interfaces) throw std::runtime_error(interfaces.error());
    std::string address = "127.0.0.1";
    // The first interface address that is neither loopback nor link-local wins, so the order of
    // the interface list matters. With no such address, or with no _interfaces function set, the
    // host listens on 127.0.0.1.
    for (const auto& entry : *interfaces)
        if (!loopback_or_link_local(entry.address)) {
            address = entry.address;
            break;
        }

    http::Options options;
    options.bind_address = address;
    options.limits = _serverLimits;
    // Set after the configured limits are copied in, so they cannot change the body limit that
    // admit also uses.
    options.limits.max_body_bytes = kMaxRequestBytes;
    options.unreadable_body_status = 401;
    options.admit = &CompanionHost::admit;
    options.peer_address = _peerAddress;
    // A shared cell holding this host's address. The handler keeps a weak reference to it, so a
    // request that reaches the main thread after the cell is gone, or after its pointer is null,
    // is dropped instead of touching a dead host.
    if (!_alive) _alive = std::make_shared<CompanionHost*>(this);
    std::weak_ptr<CompanionHost*> alive = _alive;
    options.handle = [alive](http::Request request, http::Responder responder) {
        // The handler is called off the main thread, so it only passes the request on. This is
        // also why the session and token may be set after the server starts: a request posted
        // early waits its turn until start has finished.
        platform::ui::post_to_main([alive, request = std::move(request), responder]() mutable {
            auto host = alive.lock();
            if (!host || !*host) return responder.drop();
            platform::ui::detach((*host)->serve(std::move(request), responder));
        });
    };
    auto server = http::Server::start(std::move(options));
    if (!server) throw std::runtime_error(server.error());
    // Shared ownership lets stop hand the server to a worker that keeps it alive while closing.
    _server = std::shared_ptr<http::Server>(std::move(*server));
    _serving = true;

    // One code and one window for the whole run: several phones may pair
    // inside it. Every request but a pairing needs this run's session, so
    // the replay cache can start empty.
    _pairingToken = _b64(_randomBytes(32));
    _session = _b64(_randomBytes(32));
    _replay.clear();
    _pairingDeadline = _nowMs() + kPairingWindowMs;
    // Built after the server is running because the port is read from it.
    _pairingPayload = pairing_uri(address, _server->port(), _publicKey, *_pairingToken);
    _events.add(CompanionEvent{"listening", "", 0, 0, "listening"});
}

platform::ui::Task<> CompanionHost::stop() {
    // The member is emptied before the wait, so a second stop meanwhile finds no server and does
    // not close it twice. The closing itself runs on a worker to keep the main thread free.
    if (std::shared_ptr<http::Server> server = std::exchange(_server, nullptr)) {
        std::function<void()> close = [server] { server->stop(); };
        co_await on_worker<void>(std::move(close));
    }
    _serving = _server != nullptr;
    _pairingPayload.reset();
    _pairingToken.reset();
    _session.reset();
    _events.add(CompanionEvent{"disconnected", "", 0, 0, "disconnected"});
}

// ---- one request ----------------------------------------------------------------------------

namespace {
ordered_json generic_failure() {
    return ordered_json{{"error", "request_failed"}, {"message", "Unable to complete this request."}};
}
}  // namespace

// The answer is kept in an optional so that both outcomes are settled after the try block: an
// exception from _handle leaves it empty and the connection is dropped.
platform::ui::Task<> CompanionHost::serve(http::Request request, http::Responder responder) {
    std::optional<http::Response> answer;
    try {
        answer = co_await _handle(std::move(request));
    } catch (...) {
        // Even the reply could not be made: the connection closes without one.
    }
    if (answer)
        responder.send(std::move(*answer));
    else
        responder.drop();
}

namespace {

// The request id goes inside the sealed part, so the phone can match the reply to its request.
// Throws if the sealed value cannot be written as text.
http::Response sealed_reply(const EnvelopeKey& key, const std::string& requestId, const ordered_json& result) {
    const json sealed = _seal(key, ordered_json{{"requestId", requestId}, {"result", result}}, kReplyLabel);
    auto body = ov_json::dump(sealed);
    if (!body) throw FormatException(body.error());
    return http::Response{200, "application/json; charset=utf-8", std::move(*body)};
}

// Steps 5 to 8 of a request: what its envelope holds, or none (a bare 401).
struct Opened {
    EnvelopeKey key{};
    std::string requestId;
    std::string peer;
    json inner;
};
// Parses the envelope, derives the peer id and the shared key from the sender's public key, then
// opens the inner request. Each failure gives the same empty result, so the sender learns nothing
// about which step refused it.
std::optional<Opened> open_request(const platform::crypto::KeyPair& host_key, const std::string& body) {
    try {
        auto envelope = ov_json::parse_value(body, {.max_bytes = kMaxRequestBytes});
        if (!envelope || !envelope->is_object()) return std::nullopt;
        const std::string* device = text(member(*envelope, "key"));
        if (device == nullptr) return std::nullopt;
        Opened opened;
        const Bytes device_key = _unb64(*device);
        // The peer id comes from the same key that opens the envelope, not from a field the sender
        // could fill in separately.
        opened.peer = _peerId(device_key);
        opened.key = _shared(host_key, device_key);
        opened.inner = _open(opened.key, *envelope, kRequestLabel);
        // Checked before the operation runs, since the id goes into the reply and into the replay
        // key.
        opened.requestId = _checkedId(member(opened.inner, "requestId"));
        return opened;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

http::Response CompanionHost::_reply(const EnvelopeKey& key, const std::string& requestId, const ordered_json& result) const {
    return sealed_reply(key, requestId, result);
}

platform::ui::Task<http::Response> CompanionHost::_handle(http::Request request) {
    // The key is missing until the first start has loaded it.
    if (!_key) co_return http::Response{401, "", ""};
    // Parsing, the key agreement and the cipher run on a worker: the
    // interface thread only runs the checks and the operation.
    auto body = std::make_shared<const std::string>(std::move(request.body));
    std::function<std::optional<Opened>()> open = [host_key = *_key, body] { return open_request(host_key, *body); };
    std::optional<Opened> opened = co_await on_worker<std::optional<Opened>>(std::move(open));
    if (!opened) co_return http::Response{401, "", ""};

    auto result = std::make_shared<ordered_json>();
    // From here on the envelope has been opened, so failures are answered with sealed replies. A
    // CompanionException passes its code and message to the phone; anything else becomes the
    // generic failure, with no inner detail.
    try {
        *result = co_await respond(std::move(opened->inner), opened->peer);
    } catch (const CompanionException& e) {
        *result = ordered_json{{"error", e.error}, {"message", e.message}};
    } catch (...) {
        *result = generic_failure();
    }
    // If the result cannot be sealed or written, a generic failure is sealed instead. Should that
    // throw too, serve drops the connection.
    std::function<http::Response()> seal = [key = opened->key, requestId = opened->requestId, result] {
        try {
            return sealed_reply(key, requestId, *result);
        } catch (...) {
            // A result that cannot be written fails this request alone.
            return sealed_reply(key, requestId, generic_failure());
        }
    };
    co_return co_await on_worker<http::Response>(std::move(seal));
}

// Checks trust or pairing code, then session, then age and repetition, and only then runs the
// operation. Refused requests leave no entry in the replay cache.
platform::ui::Task<ordered_json> CompanionHost::respond(json request, std::string peerId) {
    const auto time = integer(member(request, "time"));
    constexpr std::int64_t kTimeBound = 8'640'000'000'000'000;
    // The bound keeps the subtraction for the skew far from the limits of a 64-bit integer, where
    // a hostile or broken time could overflow it.
    if (!time || *time < -kTimeBound || *time > kTimeBound) throw std::runtime_error("Invalid request time.");
    const std::int64_t now = _nowMs();
    const std::string* op_text = text(member(request, "op"));
    // A missing "op" becomes an empty text, which is not "pair" and so still has to pass the
    // session check.
    const std::string op = op_text ? *op_text : std::string();

    // From here to the replay entry nothing waits, so two requests never
    // interleave between these checks.
    if (!is_trusted(peerId)) {
        const std::string* token = text(member(request, "token"));
        const bool pairing = op == "pair" && _pairingToken && _pairingDeadline && now <= *_pairingDeadline &&
                             _constantEqual(token ? *token : std::string(), *_pairingToken);
        if (!pairing) throw CompanionException("unauthorized", "Pairing code expired or device not trusted.");
    }
    if (op != "pair") {
        const std::string* session = text(member(request, "session"));
        if (!_session || !_constantEqual(session ? *session : std::string(), *_session))
            throw CompanionException("unauthorized", "Reconnect to the current companion session.");
    }
    _replay.prune(now);
    // Absolute difference, so a clock ahead is treated like one behind; a skew equal to the window
    // still passes.
    const std::int64_t skew = now >= *time ? now - *time : *time - now;
    if (skew > kTimeWindowMs) throw CompanionException("replay", "Expired or repeated request.");
    const std::string requestId = member(request, "requestId").get<std::string>();
    // The peer id in the key lets two phones use the same request id. The entry is made before the
    // operation runs, so a request that then fails has still used up its id and a retry needs a
    // new one.
    if (!_replay.insert(peerId + ":" + requestId, now, *time))
        throw CompanionException("replay", "Expired or repeated request.");

    if (op == "pair") {
        co_await _grantTrust(peerId);
        _events.add(CompanionEvent{"paired", "", 0, 0, "Device paired securely"});
        // Granting trust waits, and a stop in that time clears the session; the reply then carries
        // null.
        co_return ordered_json{
            {"deviceId", peerId}, {"version", 1}, {"session", _session ? ordered_json(*_session) : ordered_json(nullptr)}};
    }
    // Moved out, not copied: a chunk's text is most of a request.
    json args;
    if (const auto found = request.find("args"); found != request.end()) args = std::move(*found);
    // Absent and null arguments are both turned into an empty object, so the operations get an
    // object in each case.
    if (args.is_null()) args = json::object();
    if (!args.is_object()) throw std::runtime_error("The arguments are not an object.");
    co_return co_await _dispatch(op, std::move(args), std::move(peerId));
}

}  // namespace orvane::companion
