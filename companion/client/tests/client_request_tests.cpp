/*
 * Tests the client's connection to the computer: pairing and reconnecting, closing, single
 * requests, retries, timeouts, and the readers for status and job lists. Real-host tests cover
 * trust and sessions, while the scripted computer and small local TCP servers supply replies and
 * failures to order. Both suite names are aliases of the same fixture, so every test starts with a
 * fresh unpaired client and must pair it or fill in its connection fields before sending. Tests of
 * waiting put a manual clock in place of real time and let the Qt event loop run between steps.
 */
#include <QTcpServer>
#include <QTcpSocket>

#include "client_fixture.hpp"
#include "companion_protocol/identity.hpp"

namespace orvane::test {
namespace {

using platform::ui::ManualClock;
using std::chrono::milliseconds;

using ClientPairing = ClientFixture;

TEST_F(ClientPairing, PairsFromTheCodeKeepingTheKeyOutOfTheFolder) {
    EXPECT_FALSE(wait_for(client->reconnect()));  // nothing stored yet
    pair_client();
    ASSERT_TRUE(client->connected());
    const std::string device = _peerId(client->_devicePair->public_key);
    // The host knows a phone by an id derived from its public key, so both sides must arrive at
    // the same value.
    EXPECT_EQ(host->trustedDevices(), std::vector<std::string>{device});

    const std::string stored = read_file(phone_dir() + "/paired-host.json");
    EXPECT_EQ(mode_of(phone_dir() + "/paired-host.json"), 0600u);
    EXPECT_EQ(mode_of(phone_dir()), 0700u);
    const json record = json::parse(stored);
    EXPECT_EQ(record["deviceId"], device);
    EXPECT_EQ(record["port"], port());
    // The folder holds only what is needed to find the computer again. The session and the private
    // key must not appear anywhere in the file's text, whatever the field.
    EXPECT_EQ(stored.find(*client->_session), std::string::npos);
    EXPECT_EQ(stored.find(_b64(client->_devicePair->private_key)), std::string::npos);
    // The entry's name includes a scope computed from the storage folder, which ties the key to
    // this folder.
    EXPECT_TRUE(native.store.contains("companion.device-key." + _storageScope(phone_dir())));

    // The same phone later: the same key from the secret store, no code needed.
    make_client();
    EXPECT_TRUE(wait_for(client->reconnect()));
    EXPECT_EQ(_peerId(client->_devicePair->public_key), device);
    EXPECT_EQ(wait_for(client->listJobs()).size(), 0u);
}

TEST_F(ClientPairing, RefusesMalformedCodes) {
    const std::string key = _b64(Bytes(32, 7));
    // The token contains a space, so reading it back also proves that escaping survives the round
    // trip.
    const std::string good = pairing_uri("192.168.1.5", 52000, key, "tok en");
    const PairingCode code = parse_pairing_uri(good);
    EXPECT_EQ(code.host, "192.168.1.5");
    EXPECT_EQ(code.port, 52000);
    EXPECT_EQ(code.key, Bytes(32, 7));
    EXPECT_EQ(code.token, "tok en");
    // Each entry breaks one rule: scheme, port zero, port above 65,535, an IPv6 host, a 31-byte
    // key, an empty token, an unsupported version, a missing token, a repeated host, and a broken
    // percent escape. All end in the same message.
    for (const std::string& bad : std::vector<std::string>{
             std::string("http://pair?v=1"),
             pairing_uri("192.168.1.5", 0, key, "t"),
             pairing_uri("192.168.1.5", 70000, key, "t"),
             pairing_uri("fe80::1", 52000, key, "t"),
             pairing_uri("192.168.1.5", 52000, _b64(Bytes(31, 7)), "t"),
             pairing_uri("192.168.1.5", 52000, key, ""),
             "orvane://pair?v=2&host=192.168.1.5&port=52000&key=" + key + "&token=t",
             "orvane://pair?v=1&host=192.168.1.5&port=52000&key=" + key,
             good + "&host=10.0.0.1",
             "orvane://pair?v=1&host=192.168.1.5&port=52000&key=%G1&token=t",
         }) {
        EXPECT_EQ(outcome_of(client->pair(bad)), "pairing: Invalid pairing code.") << bad;
    }
    EXPECT_FALSE(client->connected());
}

TEST_F(ClientPairing, AfterTheHostRestartsPairsAgainWithoutToken) {
    pair_client();
    wait_for(host->stop());
    start();
    now_ms += 601'000;  // the new pairing window is over too: only trust counts now
    // This run listens on another port; the phone learns it as it would.
    client->_endpoint = "http://127.0.0.1:" + std::to_string(port()) + "/v1";
    // The host is reached, but the session held by the client belongs to the previous run, so
    // trust in the device alone does not carry a request.
    EXPECT_EQ(outcome_of(client->listJobs()), "unauthorized: Reconnect to the current companion session.");
    json stored = json::parse(read_file(phone_dir() + "/paired-host.json"));
    // reconnect() takes the address from the stored record, so the new port has to be written
    // there; changing _endpoint above does not touch the file.
    stored["port"] = port();
    _saveJson(phone_dir() + "/paired-host.json", stored);
    EXPECT_TRUE(wait_for(client->reconnect()));
    // The client now holds the session of the new run, obtained without a token.
    EXPECT_EQ(*client->_session, *host->_session);
    EXPECT_EQ(outcome_of(client->listJobs()), "ok");
}

TEST_F(ClientPairing, DisconnectForgetsThePairingOnlyWhenAsked) {
    const std::string file = phone_dir() + "/paired-host.json";
    // The pairing file survives the first round and is deleted in the second. Each round pairs
    // again, since disconnecting drops the session either way.
    for (const bool forget : {false, true}) {
        pair_client();
        client_events.clear();
        client->disconnect(forget);
        EXPECT_FALSE(client->connected());
        EXPECT_FALSE(client->_endpoint);
        // The key pair stays in memory even when the pairing is forgotten.
        EXPECT_TRUE(client->_devicePair);
        EXPECT_EQ(exists(file), !forget);
        // Order matters to listeners: transfers are reported as paused before the connection is
        // reported closed.
        ASSERT_EQ(client_events.size(), 2u);
        EXPECT_EQ(client_events[0], (CompanionEvent{"cancelled", "", 0, 0, "Transfer paused; originals and partial transfers retained."}));
        EXPECT_EQ(client_events[1], (CompanionEvent{"disconnected", "", 0, 0, "Connection closed."}));
        EXPECT_EQ(outcome_of(client->status("x")), "disconnected: Pair with your computer first.");
    }
}

TEST_F(ClientPairing, DisposeTwiceClosesOnce) {
    int made = 0, closed = 0;
    struct Counting final : HttpClient {
        // Points at a counter in the test, so the count can be read without reaching the HTTP
        // client that the companion client owns.
        int* closed;
        explicit Counting(int* c) : closed(c) {}
        platform::ui::Task<HttpAnswer> post(std::string, std::string) override { throw TransportError("unused"); }
        void close() override { ++*closed; }
    };
    make_client([&] {
        ++made;
        return std::unique_ptr<HttpClient>(new Counting(&closed));
    });
    client->dispose();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(closed, 1);
    ASSERT_EQ(client_events.size(), 2u);
    EXPECT_EQ(client_events[1].state, "disconnected");
    client->dispose();
    client->cancelTransfers();
    EXPECT_EQ(closed, 1);
    // The second dispose() and the later cancelTransfers() add no events.
    EXPECT_EQ(client_events.size(), 2u);
    // No file was made at this path, yet the outcome is "cancelled": a disposed client refuses
    // before the missing file matters.
    EXPECT_EQ(outcome_of(client->upload(path("none"), "a")), "cancelled: Transfer paused; original retained.");
}

using ClientRequests = ClientFixture;

TEST_F(ClientRequests, UnpairedRequestFailsBeforeAnythingIsSent) {
    // Replaces the fixture's client with one that is not paired, but whose posts would be counted
    // if any went out.
    make_client([this] { return std::unique_ptr<HttpClient>(new ScriptedHttp(&scripted)); });
    EXPECT_EQ(outcome_of(client->_request("list")), "disconnected: Pair with your computer first.");
    EXPECT_EQ(scripted.posts, 0);
}

TEST_F(ClientRequests, ReplyForAnotherRequestIsReplay) {
    use_scripted();
    scripted.answer = [](const std::string&, const json&) { return json{{"jobs", json::array()}}; };
    // Set only after pairing, because ScriptedHttp puts this id into every reply, including the
    // one to "pair".
    scripted.reply_id = "another-request";
    EXPECT_EQ(outcome_of(client->_request("list")), "replay: Response identity did not match.");
}

TEST_F(ClientRequests, RefusalsAreNeverRetriedAndA401IsConnection) {
    pair_client();
    int attempts = 0;
    auto action = [&] {
        ++attempts;
        return client->_request("uploadFinish", {{"id", "missing"}});
    };
    // A refusal is an answer from the computer, so asking again would not change it; the counter
    // shows that the action ran once.
    EXPECT_EQ(outcome_of(client->_retry(action, client->_generation)), "not_found: Transfer or job not found.");
    EXPECT_EQ(attempts, 1);

    // An envelope the host cannot open: a bare 401.
    client->_envelopeKey->fill(9);
    attempts = 0;
    EXPECT_EQ(outcome_of(client->_retry(action, client->_generation)), "connection: The computer rejected this connection.");
    EXPECT_EQ(attempts, 1);
}

// A server that reads each request's head and drops the connection a few
// bytes into its answer (a drop before any byte makes Qt send once more).
class DroppingServer {
public:
    DroppingServer() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request head can arrive in several pieces, so bytes are gathered for each
                    // socket until the blank line that ends it.
                    buffered[socket] += socket->readAll();
                    if (buffered[socket].contains("\r\n\r\n")) {
                        ++requests;
                        // Without this, body bytes arriving later would find the old blank line
                        // still in the buffer and count the same request twice.
                        buffered[socket].clear();
                        // Promises 100 bytes and sends one, so the drop always falls inside the
                        // answer.
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    QTcpServer server;
    std::map<QTcpSocket*, QByteArray> buffered;
    int requests = 0;
};

TEST_F(ClientRequests, DroppedConnectionsAreTriedThreeTimes200And400Apart) {
    DroppingServer dropping;
    ManualClock clock;
    // The waits between attempts run on this clock, so they pass only when the test advances it.
    client->_clock = &clock;
    // These fields take the place of pairing. The server never opens the envelope, so the key only
    // has to be present.
    client->_envelopeKey = EnvelopeKey{};
    client->_deviceKey = _b64(Bytes(32, 1));
    client->_endpoint = "http://127.0.0.1:" + std::to_string(dropping.server.serverPort()) + "/v1";
    Running<json> step;
    auto running = run_into(client->_retry([&] { return client->_request("downloadChunk", {{"id", "a"}}); }, client->_generation), &step);

    // One pending timer means that the first failure has been noticed and the wait before the
    // second attempt has begun.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return clock.pending() == 1; }));
    EXPECT_EQ(dropping.requests, 1);
    // At 199 ms nothing may be sent; the next millisecond completes the 200 ms wait.
    clock.advance(milliseconds(199));
    tarnwell::qt_test::drain_events();
    EXPECT_EQ(dropping.requests, 1);
    clock.advance(milliseconds(1));
    // Waits for the new timer as well as the request: time advanced before the timer exists would
    // not count towards its 400 ms.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return dropping.requests == 2 && clock.pending() == 1; }));
    clock.advance(milliseconds(399));
    tarnwell::qt_test::drain_events();
    EXPECT_EQ(dropping.requests, 2);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return step.done; }));
    EXPECT_EQ(dropping.requests, 3);
    // After the third failure no further wait is started, and the caller gets the transport error
    // itself.
    EXPECT_EQ(clock.pending(), 0u);
    ASSERT_TRUE(step.error);
    EXPECT_THROW(std::rethrow_exception(step.error), TransportError);
}

TEST_F(ClientRequests, ATricklingAnswerEndsAtTheTotalTimeout) {
    QTcpServer trickling;
    trickling.listen(QHostAddress::LocalHost);
    int sent = 0;
    QTimer drip;
    QTcpSocket* peer = nullptr;
    QObject::connect(&trickling, &QTcpServer::newConnection, [&] {
        peer = trickling.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&] {
            peer->readAll();
            // More bytes of the same request may arrive after the answer has begun; a second
            // header or a second timer connection would spoil the trickle.
            if (drip.isActive()) return;
            peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
            QObject::connect(&drip, &QTimer::timeout, peer, [&] {
                peer->write("{");
                ++sent;
            });
            // The drip runs on real time, one byte every 5 ms, while the timeout below follows the
            // manual clock. With 100,000 bytes promised, the answer cannot finish during the test.
            drip.start(5);
        });
    });
    ManualClock clock;
    auto http = make_qt_http_client({.clock = &clock});
    Running<HttpAnswer> answer;
    auto running = run_into(http->post("http://127.0.0.1:" + std::to_string(trickling.serverPort()) + "/v1", "{}"), &answer);
    // Several bytes must be under way first, to show that arriving data does not push the deadline
    // back.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return sent >= 5; }));
    // 29,999 ms leaves the request open and one more ends it, which puts the limit at 30 seconds
    // for the whole exchange.
    clock.advance(milliseconds(29'999));
    tarnwell::qt_test::drain_events();
    EXPECT_FALSE(answer.done);
    clock.advance(milliseconds(1));
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return answer.done; }));
    drip.stop();
    ASSERT_TRUE(answer.error);
    EXPECT_THROW(std::rethrow_exception(answer.error), TransportError);
}

TEST_F(ClientRequests, OversizedAnswersAreRejected) {
    QTcpServer big;
    big.listen(QHostAddress::LocalHost);
    QObject::connect(&big, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = big.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            // One byte more than 512 KiB (524,288), with a truthful Content-Length.
            const QByteArray body(524289, 'x');
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
    });
    client->_envelopeKey = EnvelopeKey{};
    client->_endpoint = "http://127.0.0.1:" + std::to_string(big.serverPort()) + "/v1";
    // Reported as a "connection" refusal, like the bare 401, and not as a transport error.
    EXPECT_EQ(outcome_of(client->_request("list")), "connection: The computer rejected this connection.");
}

TEST_F(ClientRequests, StatusReportsCompressionProgress) {
    use_scripted();
    // Progress is scaled to a million steps and held between 0 and 1: 0.5 gives 500,000, 1.7 gives
    // 1,000,000 and -2 gives 0. A missing label becomes "compression". Text in place of a number,
    // or a state other than "processing", raises no event.
    const struct {
        json answer;
        std::optional<CompanionEvent> event;
    } cases[] = {
        {{{"state", "processing"}, {"progress", 0.5}}, CompanionEvent{"compression", "job", 500'000, 1'000'000, "compression"}},
        {{{"state", "processing"}, {"progress", 1.7}, {"label", "Encoding"}},
         CompanionEvent{"compression", "job", 1'000'000, 1'000'000, "Encoding"}},
        {{{"state", "processing"}, {"progress", -2}}, CompanionEvent{"compression", "job", 0, 1'000'000, "compression"}},
        {{{"state", "processing"}, {"progress", "0.5"}}, std::nullopt},
        {{{"state", "complete"}, {"progress", 0.5}}, std::nullopt},
        {{{"state", "failed"}, {"error", "Compression failed; original retained."}}, std::nullopt},
    };
    for (const auto& c : cases) {
        scripted.answer = [&](const std::string&, const json&) { return c.answer; };
        client_events.clear();
        // The caller gets the computer's answer unchanged; only the event holds the limited value,
        // so 1.7 is still 1.7 here.
        EXPECT_EQ(wait_for(client->status("job")), c.answer);
        if (c.event) {
            EXPECT_EQ(client_events, std::vector<CompanionEvent>{*c.event}) << c.answer.dump();
        } else {
            EXPECT_TRUE(client_events.empty()) << c.answer.dump();
        }
    }
}

TEST_F(ClientRequests, ListJobsFollowsTheCursorThroughEveryPage) {
    use_scripted();
    scripted.answer = [](const std::string&, const json& args) {
        // A cursor is "c" and the next index: "c20" continues at 20, and null starts at 0.
        const int from = args["after"].is_null() ? 0 : std::stoi(args["after"].get<std::string>().substr(1));
        json page = {{"jobs", json::array()}};
        for (int i = from; i < std::min(from + 20, 45); ++i) page["jobs"].push_back({{"id", "t" + std::to_string(i)}});
        // Pages start at 0, 20 and 40 and hold 20, 20 and 5 jobs; at 40, 60 is past 45, so the
        // cursor is null and the listing ends.
        page["nextCursor"] = from + 20 < 45 ? json("c" + std::to_string(from + 20)) : json(nullptr);
        return page;
    };
    // Pairing has already recorded its own arguments, which would otherwise count as a fourth
    // request.
    scripted.args.clear();
    const auto jobs = wait_for(client->listJobs());
    ASSERT_EQ(jobs.size(), 45u);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(jobs[i]["id"], "t" + std::to_string(i));
    ASSERT_EQ(scripted.args.size(), 3u);
    EXPECT_EQ(scripted.args[0], (json{{"limit", 20}, {"after", nullptr}}));
    EXPECT_EQ(scripted.args[1], (json{{"limit", 20}, {"after", "c20"}}));
    EXPECT_EQ(scripted.args[2], (json{{"limit", 20}, {"after", "c40"}}));
}

}  // namespace
}  // namespace orvane::test
