#pragma once
// A running host on loopback and a thin phone: its own X25519 key, the real
// envelope routines, and raw HTTP over sockets run off the main thread (the
// host answers on it).

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "archive_fixture.hpp"
#include "companion_protocol/envelope.hpp"
#include "platform/http/test_client.hpp"

namespace orvane::test {

using platform::http::testing::RawClient;

struct Answer {
    int status = 0;
    std::string body;
};

// One phone of the tests.
struct Phone {
    platform::crypto::KeyPair key = *platform::crypto::x25519_generate();
    std::string peer() const { return _peerId(key.public_key); }
};

class HostFixture : public ArchiveFixture {
protected:
    Phone phone_a;
    std::string session;  // learnt by pair()
    std::int64_t started_at = 0;
    int next_id = 0;
    std::string last_id;  // of the latest request_of
    // Sources 127.0.0.x whose connections the host sees from another address
    // (none: an unknown address).
    // Read on the server's threads.
    std::map<std::string, std::optional<std::string>> seen_as;
    std::mutex seen_as_lock;

    void SetUp() override {
        ArchiveFixture::SetUp();
        prepare();
        start();
    }
    void TearDown() override {
        if (host && host->running()) wait_for(host->stop());
    }
    // What a new host needs before it starts, also after restart().
    void prepare() {
        host->_interfaces = [] { return std::vector<platform::http::InterfaceAddress>{}; };
        host->_peerAddress = [this](int socket) -> std::optional<std::string> {
            auto real = platform::http::peer_of_socket(socket);
            std::lock_guard lock(seen_as_lock);
            if (auto found = seen_as.find(real.value_or("")); found != seen_as.end()) return found->second;
            return real;
        };
    }
    void start() {
        wait_for(host->start(archive()));
        started_at = now_ms;
    }
    int port() const { return host->_server->port(); }
    platform::crypto::Key32 host_public() const { return host->_key->public_key; }

    EnvelopeKey envelope_key(const Phone& p) const { return _shared(p.key, host_public()); }

    // A sealed request of `p`: requestId, time, op, args, session, token.
    json request_of(const Phone& p, const std::string& op, json inner = json::object()) {
        last_id = "r" + std::to_string(++next_id);
        json message = {{"requestId", last_id}, {"time", now_ms}, {"op", op}};
        if (!session.empty()) message["session"] = session;
        message.update(inner);
        json envelope = _seal(envelope_key(p), message, kRequestLabel);
        envelope["key"] = b64(std::string(p.key.public_key.begin(), p.key.public_key.end()));
        return envelope;
    }

    // The HTTP exchange of raw bytes from `source`, on a worker thread.
    Answer exchange(std::string raw, std::string source = "127.0.0.1") {
        const int to = port();
        std::function<Answer()> work = [to, raw = std::move(raw), source] {
            RawClient client(to, source.c_str());
            if (!client.connected() || !client.send(raw)) return Answer{-1, ""};
            const auto answer = client.read_all();
            return Answer{RawClient::status_of(answer), answer ? RawClient::body_of(*answer) : ""};
        };
        return wait_for(on_worker<Answer>(std::move(work)));
    }
    Answer post(const json& envelope, std::string source = "127.0.0.1") {
        return exchange(RawClient::post("/v1", envelope.dump()), std::move(source));
    }

    // The result of a sealed reply, its request id checked.
    json opened(const Phone& p, const Answer& answer, const json& sent_request_id) {
        EXPECT_EQ(answer.status, 200);
        if (answer.status != 200) return json();
        const json reply = _open(envelope_key(p), json::parse(answer.body), kReplyLabel);
        EXPECT_EQ(reply["requestId"], sent_request_id);
        return reply["result"];
    }

    // Through the host's own request steps, without a socket.
    json sealed(const Phone& p, const json& envelope) {
        const auto response = wait_for(host->_handle(platform::http::Request{"POST", "/v1", "127.0.0.1", envelope.dump()}));
        if (response.status != 200) return json{{"status", response.status}};
        return _open(envelope_key(p), json::parse(response.body), kReplyLabel)["result"];
    }
    json call_sealed(const Phone& p, const std::string& op, json inner = json::object()) {
        return sealed(p, request_of(p, op, std::move(inner)));
    }
    // "code: message" of an error result, "ok" otherwise.
    static std::string outcome(const json& result) {
        if (result.contains("status")) return "status " + std::to_string(result["status"].get<int>());
        if (result.contains("error") && !result.contains("state"))
            return result["error"].get<std::string>() + ": " + result["message"].get<std::string>();
        return "ok";
    }

    // Pairs `p` with the current token and keeps the session it learns.
    json pair(const Phone& p) {
        const json result = call_sealed(p, "pair", {{"token", *host->_pairingToken}});
        if (result.contains("session")) session = result["session"].get<std::string>();
        return result;
    }
};

}  // namespace orvane::test
