#pragma once
// A phone-side client beside a real host on loopback, and a scripted
// computer for answers a real host never gives: it opens each sealed
// request with its own key and seals the answer the test chose.

#include <QTcpServer>
#include <QTcpSocket>

#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "orvane_companion/client.hpp"

namespace orvane::test {

// A task started now whose end a test can wait for.
template <class T>
struct Running {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};
template <class T>
platform::ui::Task<> run_into(platform::ui::Task<T> task, Running<T>* out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->value.emplace(true);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// "code: message" of a failed task, "transport: ..." for an exchange that
// failed, "other: ..." for anything else, "ok" when it succeeded.
template <class T>
std::string outcome_of(platform::ui::Task<T>&& task) {
    try {
        wait_for(std::move(task));
    } catch (const CompanionException& e) {
        return e.error + ": " + e.message;
    } catch (const TransportError& e) {
        return std::string("transport: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "ok";
}

// The computer as a test scripts it.
struct ScriptedComputer {
    platform::crypto::KeyPair key = *platform::crypto::x25519_generate();
    // The result of one operation; a CompanionException becomes an error reply.
    std::function<json(const std::string& op, const json& args)> answer;
    // The request id to seal into the reply; the request's own when empty.
    std::string reply_id;
    std::vector<std::string> ops;
    std::vector<json> args;
    int posts = 0;
    int closes = 0;

    std::string uri() const {
        return pairing_uri("127.0.0.1", 1, _b64(key.public_key), "token");
    }
};

class ScriptedHttp final : public HttpClient {
public:
    explicit ScriptedHttp(ScriptedComputer* computer) : computer_(computer) {}
    platform::ui::Task<HttpAnswer> post(std::string, std::string body) override { return answer(computer_, std::move(body)); }
    void close() override { ++computer_->closes; }

private:
    static platform::ui::Task<HttpAnswer> answer(ScriptedComputer* computer, std::string body) {
        ++computer->posts;
        const json envelope = json::parse(body);
        const Bytes device = _unb64(envelope["key"].get<std::string>());
        const EnvelopeKey key = _shared(computer->key, device);
        const json request = _open(key, envelope, kRequestLabel);
        const std::string op = request["op"].get<std::string>();
        computer->ops.push_back(op);
        computer->args.push_back(request["args"]);
        json result;
        if (op == "pair") {
            result = {{"deviceId", _peerId(device)}, {"version", 1}, {"session", "session-1"}};
        } else {
            try {
                result = computer->answer(op, request["args"]);
            } catch (const CompanionException& e) {
                result = {{"error", e.error}, {"message", e.message}};
            }
        }
        const std::string id = computer->reply_id.empty() ? request["requestId"].get<std::string>() : computer->reply_id;
        const json reply = {{"requestId", id}, {"result", result}};
        co_return HttpAnswer{200, _seal(key, reply, kReplyLabel).dump(), false};
    }
    ScriptedComputer* computer_;
};

class ClientFixture : public HostFixture {
protected:
    std::unique_ptr<CompanionClient> client;
    std::vector<CompanionEvent> client_events;
    platform::ui::Subscription client_listening;
    ScriptedComputer scripted;

    void SetUp() override {
        HostFixture::SetUp();
        make_client();
    }
    void TearDown() override {
        client_listening.cancel();
        client.reset();
        HostFixture::TearDown();
    }
    std::string phone_dir() const { return path("phone"); }
    void make_client(CompanionClient::HttpFactory http = {}) {
        client_listening.cancel();
        client = std::make_unique<CompanionClient>(phone_dir(), secrets, std::move(http));
        client->_nowMs = [this] { return now_ms; };
        client_listening = client->events().listen([this](const CompanionEvent& e) { client_events.push_back(e); });
    }
    // Pairs with the real host on loopback.
    void pair_client() { wait_for(client->pair(host->pairingPayload())); }
    // A client talking to the scripted computer, paired with it.
    void use_scripted() {
        make_client([this] { return std::unique_ptr<HttpClient>(new ScriptedHttp(&scripted)); });
        wait_for(client->pair(scripted.uri()));
    }
    // Bytes that differ from chunk to chunk.
    static std::string content(std::size_t size, char salt = 'a') {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096 + salt) & 0xFF);
        return out;
    }
    std::string file_with(const std::string& name, std::string_view bytes) {
        const std::string file = path(name);
        write_file(file, bytes);
        return file;
    }
    std::vector<CompanionEvent> events_of(const std::string& state) const {
        std::vector<CompanionEvent> out;
        for (const auto& e : client_events)
            if (e.state == state) out.push_back(e);
        return out;
    }
    // Runs `action` once, at the first client event that `when` accepts.
    void on_event(std::function<bool(const CompanionEvent&)> when, std::function<void()> action) {
        hook_ = client->events().listen([this, when = std::move(when), action = std::move(action)](const CompanionEvent& e) {
            if (!hooked_ && when(e)) {
                hooked_ = true;
                action();
            }
        });
        hooked_ = false;
    }

private:
    platform::ui::Subscription hook_;
    bool hooked_ = false;
};

}  // namespace orvane::test
