// The client's connection: pairing, the sealed request, retries, job
// status and listing, and the ends of a connection.

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>

#include "companion_protocol/identity.hpp"
#include "orvane_companion/client.hpp"
#include "ov_json/value.hpp"
#include "platform/ui/services.hpp"

namespace orvane::companion {

using nlohmann::json;
using platform::ui::Task;

namespace {

// A missing member and a non-object both give null, so callers can test the type of a nested value
// without catching anything. The reference points into `object`, which must outlive it.
const json& member_of(const json& object, const char* name) {
    // Static because the function returns a reference to it; a local would be gone by then.
    static const json none;
    if (!object.is_object()) return none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

CompanionException disconnected() { return CompanionException("disconnected", "Pair with your computer first."); }
CompanionException rejected() { return CompanionException("connection", "The computer rejected this connection."); }
CompanionException bad_code() { return CompanionException("pairing", "Invalid pairing code."); }

// Returns -1 for a character that is no hex digit, which the caller tests before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a form-style query part: a plus is a space, so a real plus must arrive as %2B. For %41
// the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
std::string decoded_component(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Two characters must follow the percent sign. In "a%4" the sign is at 1 and the size
            // is 3, so 1 + 2 >= 3 refuses it before the reads below run past the end.
            if (i + 2 >= text.size()) throw bad_code();
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) throw bad_code();
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Collects the parameters into a map first and checks them afterwards, so their order in the code
// does not matter. Names outside the required five are accepted and ignored.
PairingCode parse_pairing_uri(std::string_view uri) {
    constexpr std::string_view prefix = "orvane://pair?";
    if (!uri.starts_with(prefix)) throw bad_code();
    std::string_view query = uri.substr(prefix.size());
    std::map<std::string, std::string> values;
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        // Without a further ampersand `end` is npos, and substr then takes all that is left.
        const std::string_view part = query.substr(0, end);
        const std::size_t equals = part.find('=');
        // This also refuses an empty part, as in "a=1&&b=2". A single trailing ampersand passes,
        // because the remaining query is then empty and the loop ends.
        if (equals == std::string_view::npos) throw bad_code();
        const std::string name = decoded_component(part.substr(0, equals));
        // A repeated parameter could mean two computers: refused.
        if (!values.emplace(name, decoded_component(part.substr(equals + 1))).second) throw bad_code();
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    for (const char* required : {"v", "host", "port", "key", "token"})
        if (!values.contains(required)) throw bad_code();
    if (values["v"] != "1") throw bad_code();
    PairingCode code;
    in_addr address{};
    // inet_pton with AF_INET takes dotted IPv4 only, so a host name or an IPv6 address is refused
    // here.
    if (::inet_pton(AF_INET, values["host"].c_str(), &address) != 1) throw bad_code();
    code.host = values["host"];
    const std::string& port = values["port"];
    // At most five digits reach stoi, so it can neither throw nor overflow: the largest value is
    // 99999, which the range check below refuses.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad_code();
    code.port = std::stoi(port);
    if (code.port < 1 || code.port > 65535) throw bad_code();
    // A decoding error becomes the same pairing error as the other faults in a code, so callers
    // have one kind to handle.
    try {
        code.key = _unb64(values["key"]);
    } catch (const FormatException&) {
        throw bad_code();
    }
    if (code.key.size() != 32) throw bad_code();
    code.token = values["token"];
    if (code.token.empty()) throw bad_code();
    return code;
}

CompanionClient::CompanionClient(std::string directory, NativeSecretStore secrets, HttpFactory http)
    : _directory(std::move(directory)), _secrets(std::move(secrets)), _makeHttp(std::move(http)) {
    // The factory is kept, not just one client, because disconnect closes the current client and
    // needs a new one for the next pairing.
    if (!_makeHttp) _makeHttp = [] { return make_qt_http_client(); };
    _http = _makeHttp();
    _nowMs = wall_clock_ms;
}

// Requests still in flight are ended here instead of running on to their time-out.
CompanionClient::~CompanionClient() {
    if (_http) _http->close();
}

// A transfer saves the generation when it starts and passes it here after its waits. If it saved 3
// and cancelTransfers has since made it 4, the transfer stops at this call.
void CompanionClient::check(std::int64_t generation) const {
    if (_disposed || _generation != generation) throw CompanionException("cancelled", "Transfer paused; original retained.");
}

void CompanionClient::report(std::string state, std::string id, std::int64_t completed, std::int64_t total, std::string message) {
    _events.add(CompanionEvent{std::move(state), std::move(id), completed, total, std::move(message)});
}

// ---- pairing ------------------------------------------------------------------------

Task<> CompanionClient::load_device_key() {
    // The key is loaded once per client. end_connection leaves it in place, so pairing again after
    // a disconnect uses the same device identity.
    if (_devicePair) co_return;
    const platform::crypto::KeyPair pair = co_await _loadKey(_secrets, _directory, std::string(kDeviceKeyName));
    _devicePair = pair;
    _deviceKey = _b64(pair.public_key);
}

Task<json> CompanionClient::pair_with(PairingCode code, std::optional<std::string> token) {
    if (_disposed) throw disconnected();
    co_await load_device_key();
    // The envelope key and the endpoint must be set before the `pair` request, because _request
    // reads both and refuses to run without them.
    const EnvelopeKey key = _shared(*_devicePair, code.key);
    _envelopeKey = key;
    _endpoint = "http://" + code.host + ":" + std::to_string(code.port) + "/v1";
    // Cleared before the request so that connected() stays false until the computer's answer has
    // passed its checks, also when the request throws.
    _session.reset();
    _pairedHost.reset();
    const json result = co_await _request("pair", json::object(), std::move(token));
    const json& session = member_of(result, "session");
    const json& device = member_of(result, "deviceId");
    // The computer must name this device by the id derived from its own public key. Another id
    // would mean that the session belongs to a different key.
    if (!session.is_string() || !device.is_string() || device.get<std::string>() != _peerId(_devicePair->public_key))
        throw FormatException("The computer's pairing answer is not valid.");
    _session = session.get<std::string>();
    // The stored record has what reconnect needs to reach the computer again. The session is left
    // out, so it lasts no longer than this object.
    json host = {{"host", code.host}, {"port", code.port}, {"key", _b64(code.key)}, {"deviceId", device}, {"version", 1}};
    _privateDirectory(_directory);
    _saveJson(_directory + "/" + std::string(kPairedHostFile), host);
    _pairedHost = host;
    co_return host;
}

Task<json> CompanionClient::pair(std::string uri) {
    PairingCode code = parse_pairing_uri(uri);
    // Copied out first, because the whole code is moved away in the call below.
    std::string token = code.token;
    co_return co_await pair_with(std::move(code), std::move(token));
}

Task<bool> CompanionClient::reconnect() {
    std::optional<json> stored;
    try {
        stored = read_json_file(_directory, std::string(kPairedHostFile));
    } catch (const FileSystemException& e) {
        if (e.os_error != ENOENT) throw;  // no folder yet: never paired
    }
    if (!stored) co_return false;
    PairingCode code;
    // An absent member comes back as null, whose get throws, so missing and mistyped members end
    // in the same message.
    try {
        code.host = member_of(*stored, "host").get<std::string>();
        code.port = member_of(*stored, "port").get<int>();
        code.key = _unb64(member_of(*stored, "key").get<std::string>());
    } catch (const std::exception&) {
        throw FormatException("The stored paired computer is not valid.");
    }
    // pair_with replaces the session and writes the record again, just as after a scanned code;
    // the request's token is null here.
    co_await pair_with(std::move(code), std::nullopt);
    co_return true;
}

// ---- requests -------------------------------------------------------------------------

Task<json> CompanionClient::_request(std::string op, json args, std::optional<std::string> token) {
    if (!_envelopeKey || !_endpoint || !_http) throw disconnected();
    // A copy, because a disconnect or a new pairing may change the member while the answer is
    // awaited. The reply must be opened with the key that sealed its request.
    const EnvelopeKey key = *_envelopeKey;
    const std::string requestId = platform::ui::uuid_v4();
    json request = {{"requestId", requestId}, {"time", _nowMs()}, {"op", op}, {"args", std::move(args)}};
    // `pair` carries no session member at all, since it is the request that obtains one. Other
    // operations send null when there is none.
    if (op != "pair") request["session"] = _session ? json(*_session) : json(nullptr);
    request["token"] = token ? json(*token) : json(nullptr);
    json envelope = _seal(key, request, kRequestLabel);
    // Added after sealing, so the device's public key travels readable beside the sealed content.
    envelope["key"] = _deviceKey;
    auto body = ov_json::dump(envelope);
    if (!body) throw FormatException(body.error());

    const HttpAnswer answer = co_await _http->post(*_endpoint, std::move(*body));
    // A refusal at the HTTP level is a CompanionException, so _retry does not repeat it. The size
    // is tested again here because an HttpClient from another factory may have a different limit.
    if (answer.status != 200 || answer.oversized || answer.body.size() > kMaxAnswerBytes) throw rejected();
    auto reply_envelope = ov_json::parse_value(answer.body, {.max_bytes = kMaxAnswerBytes});
    if (!reply_envelope || !reply_envelope->is_object()) throw FormatException("The computer's answer is not a JSON object.");
    const json reply = _open(key, *reply_envelope, kReplyLabel);
    // The fresh id ties the reply to this very request; an earlier reply, though sealed with the
    // same key, carries another id.
    if (member_of(reply, "requestId") != json(requestId)) throw CompanionException("replay", "Response identity did not match.");
    json result = member_of(reply, "result");
    if (!result.is_object()) throw FormatException("The computer's answer holds no result.");
    const json& error = member_of(result, "error");
    // An error beside a `state` is part of a job's status and goes back to the caller as data.
    // Without a state it means that the operation itself was refused.
    if (!error.is_null() && !result.contains("state")) {
        const json& message = member_of(result, "message");
        throw CompanionException(error.is_string() ? error.get<std::string>() : error.dump(),
                                 message.is_string() ? message.get<std::string>() : std::string());
    }
    co_return result;
}

// With three failures in a row the course is: try, wait 200 ms, try, wait 400 ms, try, rethrow.
// TransportError and FormatException take this path, while a CompanionException leaves at once.
Task<json> CompanionClient::_retry(std::function<Task<json>()> action, std::int64_t generation) {
    static constexpr std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
    int failures = 0;
    while (!_disposed && _generation == generation) {
        std::exception_ptr failure;
        try {
            co_return co_await action();
        } catch (const CompanionException&) {
            throw;
        } catch (...) {
            // Kept for later because C++ allows no co_await inside a catch block, and the pause
            // needs one.
            failure = std::current_exception();
        }
        if (_disposed || _generation != generation) break;  // closed under it: no pause
        if (failures == 2) std::rethrow_exception(failure);
        co_await platform::ui::delay(pauses[failures++], *_clock);
    }
    // Reached when the generation moved on or the client was disposed, whether during an attempt
    // or during a pause. The original failure is dropped in favour of the cancellation.
    throw CompanionException("cancelled", "Transfer paused; original retained.");
}

// ---- jobs -----------------------------------------------------------------------------

Task<std::string> CompanionClient::requestCompression(std::string transferId, std::string preset) {
    // The phone proposes a job id, but the id in the computer's answer is the one returned, and
    // the two need not be equal.
    const std::string jobId = _checkedId(json(platform::ui::uuid_v4()));
    json args = {{"id", transferId}, {"jobId", jobId}, {"preset", preset}};
    const json answer = co_await _request("compress", std::move(args));
    const json& id = member_of(answer, "id");
    if (!id.is_string()) throw FormatException("The computer's job has no id.");
    co_return id.get<std::string>();
}

Task<json> CompanionClient::status(std::string id) {
    json args = {{"id", id}};
    json answer = co_await _request("status", std::move(args));
    const json& progress = member_of(answer, "progress");
    if (member_of(answer, "state") == json("processing") && progress.is_number()) {
        // Progress is reported in millionths because the event holds integers: 0.4567 becomes
        // 456700 of 1000000. The clamp keeps a value outside 0 to 1 from giving an impossible
        // count.
        const double fraction = std::clamp(progress.get<double>(), 0.0, 1.0);
        const json& label = member_of(answer, "label");
        report("compression", id, std::llround(fraction * 1'000'000.0), 1'000'000,
             label.is_string() ? label.get<std::string>() : std::string("compression"));
    }
    co_return answer;
}

Task<std::vector<json>> CompanionClient::listJobs() {
    std::vector<json> all;
    // A null cursor asks for the first page; later rounds send the cursor of the page before.
    json after = nullptr;
    for (;;) {
        json args = {{"limit", kListPageSize}, {"after", after}};
        // Named, because `jobs` and `next` below are references into it.
        const json page = co_await _request("list", std::move(args));
        const json& jobs = member_of(page, "jobs");
        if (!jobs.is_array()) throw FormatException("The computer's list holds no jobs.");
        for (const json& job : jobs)
            if (job.is_object()) all.push_back(job);
        const json& next = member_of(page, "nextCursor");
        // A page whose cursor is no string is the last one. An empty page that has a cursor does
        // not end the loop.
        if (!next.is_string()) break;
        after = next;
    }
    co_return all;
}

// ---- the ends of a connection -----------------------------------------------------------

void CompanionClient::cancelTransfers() {
    // Raising the number is the whole cancellation: running transfers notice it at their next
    // check. Partial files are not touched here.
    ++_generation;
    if (!_disposed) report("cancelled", "", 0, 0, "Transfer paused; originals and partial transfers retained.");
}

void CompanionClient::disconnect(bool forget) { end_connection(forget, true); }

void CompanionClient::end_connection(bool forget, bool renew) {
    // The generation must move before the client closes. _retry then sees the change when its
    // request fails, and gives up as cancelled instead of trying again.
    cancelTransfers();
    // Closing ends the requests in flight; their transfers then stop as cancelled.
    if (_http) _http->close();
    // After a disconnect a new client allows another pairing. After dispose it stays null, which
    // makes _request throw `disconnected`.
    _http = renew && !_disposed ? _makeHttp() : nullptr;
    _envelopeKey.reset();
    _session.reset();
    _pairedHost.reset();
    _endpoint.reset();
    if (forget) {
        try {
            remove_file(_directory, std::string(kPairedHostFile));
        } catch (const FileSystemException& e) {
            if (e.os_error != ENOENT) throw;  // no folder yet: nothing stored
        }
    }
    if (!_disposed) report("disconnected", "", 0, 0, "Connection closed.");
}

void CompanionClient::dispose() {
    if (_disposed) return;
    end_connection(false, false);
    // Set last, because end_connection and cancelTransfers report their events only while this is
    // false.
    _disposed = true;
}

}  // namespace orvane::companion
