/*
 * Drives a running Server over loopback sockets and checks the status, body and connection count
 * that its clients see. The fixture starts the server with two callbacks: admit gets the parsed
 * head and may refuse it, then handle gets the request with its body and answers through a
 * Responder. Raw clients send hand-written bytes, so a test can stop halfway, repeat a header or
 * stay silent. The handled counter then shows whether a request got as far as the handler. A test
 * has to call start before it touches server.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/test_client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

class ServerTest : public ::testing::Test {
protected:
    // An echo server: the body comes back with status 200, unless `hold`
    // keeps the answer back.
    void start(Limits limits = {}) {
        Options options;
        options.limits = limits;
        // No other refusal expected in these tests is a 401, so this status marks a body that
        // could not be read to its end.
        options.unreadable_body_status = 401;
        // A returned status refuses the request on its head alone; nullopt lets the server go on
        // to the body.
        options.admit = [this](const Head& head) -> std::optional<int> {
            std::lock_guard lock(mutex);
            heads.push_back(head);
            if (head.path != "/v1") return 404;
            return std::nullopt;
        };
        options.handle = [this](Request request, Responder responder) {
            // Counted before the hold check, so a request whose answer is held back counts as
            // handled too.
            handled.fetch_add(1);
            if (hold) {
                std::lock_guard lock(mutex);
                held.push_back(responder);
                return;
            }
            responder.send(Response{200, "application/json", request.body});
        };
        auto made = Server::start(std::move(options));
        ASSERT_TRUE(made.has_value()) << made.error();
        server = std::move(*made);
    }
    void wait_open(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;  // a busy machine
        // A client's connect can return before the server has counted the connection, so the count
        // is polled. The assertion after the loop turns a timeout into a failure.
        while (server->open_connections() != count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(server->open_connections(), count);
    }

    // Taken by both callbacks around heads and held, since the server calls them while the test's
    // own thread is busy with its clients.
    std::mutex mutex;
    std::vector<Head> heads;
    std::vector<Responder> held;
    std::atomic<int> handled{0};
    bool hold = false;
    // Declared last and so destroyed first: the callbacks use the fields above, which have to
    // outlive the server.
    std::unique_ptr<Server> server;
};

TEST_F(ServerTest, AnswersThroughTheResponderWithOneRequestPerConnection) {
    start();
    RawClient client(server->port());
    // Both requests leave in one send. The answer must carry the first one's 7 bytes and the
    // handler must run once, so the second request is dropped rather than queued.
    ASSERT_TRUE(client.send(RawClient::post("/v1?q=1", "{\"a\":1}") + RawClient::post("/v1", "second")));
    const auto answer = client.read_all();
    EXPECT_EQ(RawClient::status_of(answer), 200);
    EXPECT_EQ(RawClient::body_of(*answer), "{\"a\":1}");
    EXPECT_NE(answer->find("Connection: close"), std::string::npos);
    EXPECT_EQ(handled.load(), 1);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].path, "/v1");
    EXPECT_EQ(heads[0].remote_address, "127.0.0.1");
    EXPECT_EQ(heads[0].content_length, 7u);
}

TEST_F(ServerTest, RefusesOnceTheHeadersAreReadBeforeAnyBodyByte) {
    start();
    struct Case {
        std::string head;
        int status;
    };
    // In order: a path admit refuses, a declared length one byte over the 524,288 limit, two
    // Content-Length headers that are refused although they agree, and a refusal that must come in
    // place of the interim 100 Continue.
    const std::vector<Case> cases = {
        {"POST /other HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 404},
        {"POST /v1 HTTP/1.1\r\nContent-Length: 524289\r\n\r\n", 413},
        {"POST /v1 HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 400},
        {"POST /other HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        RawClient client(server->port());
        ASSERT_TRUE(client.send(c.head));  // the body is never sent
        const auto answer = client.read_all(5s);
        EXPECT_EQ(RawClient::status_of(answer), c.status) << c.head;
        EXPECT_EQ(answer->find("100 Continue"), std::string::npos);
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, BodiesAreReadUpToTheLimitAndNoFurther) {
    start();
    {
        RawClient client(server->port());
        // Exactly the limit, which still passes; 524,289 is refused in the test above.
        ASSERT_TRUE(client.send(RawClient::post("/v1", std::string(524288, 'x'))));
        const auto answer = client.read_all();
        EXPECT_EQ(RawClient::status_of(answer), 200);
        EXPECT_EQ(RawClient::body_of(*answer).size(), 524288u);
    }
    {
        // Chunked: 8 chunks of 64 KiB fill the limit, the ninth passes it.
        RawClient client(server->port());
        std::string request = "POST /v1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        // 10000 is hexadecimal for 65,536, so nine chunks make 589,824 bytes. The closing zero
        // chunk is never sent: the 413 has to come from counting bytes as they arrive, as no
        // length was declared.
        for (int i = 0; i < 9; ++i) request += "10000\r\n" + std::string(65536, 'y') + "\r\n";
        ASSERT_TRUE(client.send(request));
        EXPECT_EQ(RawClient::status_of(client.read_all()), 413);
    }
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, SilenceAnEarlyEndAndTheDeadlineFailTheBody) {
    start(Limits{.idle = 150ms, .deadline = 600ms});
    {
        RawClient silent(server->port());
        ASSERT_TRUE(silent.send("POST /v1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"));
        EXPECT_EQ(RawClient::status_of(silent.read_all(5s)), 401);
    }
    {
        RawClient truncated(server->port());
        ASSERT_TRUE(truncated.send("POST /v1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"));
        truncated.finish_sending();
        EXPECT_EQ(RawClient::status_of(truncated.read_all(5s)), 401);
    }
    {
        // A byte every 100 ms keeps the idle rule quiet but not the deadline.
        RawClient trickle(server->port());
        ASSERT_TRUE(trickle.send("POST /v1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
        // Ten bytes take up to a second, past the 600 ms deadline, while each 100 ms gap stays
        // under the 150 ms idle limit. A failed send ends the loop early, once the server has
        // closed the connection.
        for (int i = 0; i < 10 && trickle.send("x"); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(RawClient::status_of(trickle.read_all(5s)), 401);
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(ServerTest, HeadersLargerThanTheirBudgetAreRefused) {
    start();
    const auto request_with = [](std::size_t filler) {
        return "POST /v1 HTTP/1.1\r\nX-Filler: " + std::string(filler, 'h') + "\r\nContent-Length: 2\r\n\r\n{}";
    };
    // 8,192 bytes of request line and headers in all pass; one more does not.
    const std::size_t fixed = request_with(0).size() - 2;
    RawClient fits(server->port());
    ASSERT_TRUE(fits.send(request_with(8192 - fixed)));
    EXPECT_EQ(RawClient::status_of(fits.read_all()), 200);
    RawClient over(server->port());
    ASSERT_TRUE(over.send(request_with(8193 - fixed)));
    EXPECT_EQ(RawClient::status_of(over.read_all()), 400);
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, CapsConnectionsInAllAndPerAddressBeforeReadingAnything) {
    start();
    hold = true;
    // Four from each of eight addresses fill the 32 places.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int a = 0; a < 8; ++a)
        for (int i = 0; i < 4; ++i) {
            const std::string source = "127.0.0." + std::to_string(10 + a);
            clients.push_back(std::make_unique<RawClient>(server->port(), source.c_str()));
            ASSERT_TRUE(clients.back()->connected());
        }
    // The refusals below depend on all 32 being counted first, not merely connected.
    wait_open(32);
    RawClient fifth(server->port(), "127.0.0.10");
    EXPECT_EQ(RawClient::status_of(fifth.read_all()), 503);
    // This address holds no connection yet, so only the cap on the total can refuse it.
    RawClient thirty_third(server->port(), "127.0.0.40");
    EXPECT_EQ(RawClient::status_of(thirty_third.read_all()), 503);

    // A place that frees up is taken again.
    clients.pop_back();
    wait_open(31);
    RawClient again(server->port(), "127.0.0.40");
    wait_open(32);
    EXPECT_EQ(heads.size(), 0u);
}

TEST_F(ServerTest, StopDropsWaitingConnectionsAtOnce) {
    start();
    hold = true;
    RawClient waiting(server->port());
    ASSERT_TRUE(waiting.send(RawClient::post("/v1", "{}")));
    RawClient reading(server->port());
    ASSERT_TRUE(reading.send("POST /v1 HTTP/1.1\r\nContent-Length: 10\r\n\r\n"));
    // Waits until the first request sits in the handler, so that stop meets an answer still owed.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         handled.load() < 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(handled.load(), 1);

    const auto began = std::chrono::steady_clock::now();
    server->stop();
    // Far below the 20 s idle rule a stop that waited would end at, with room
    // for two busy cores.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // An empty string rather than nullopt: the connection ended without a byte of an answer.
    EXPECT_EQ(waiting.read_all(1s), std::optional<std::string>(""));
    EXPECT_EQ(reading.read_all(1s), std::optional<std::string>(""));
    // An answer given after the drop goes nowhere.
    held.at(0).send(Response{200, "", "late"});
    // A second stop must be harmless, and the port must no longer accept.
    server->stop();
    RawClient refused(server->port());
    EXPECT_FALSE(refused.connected());
}

TEST(Interfaces, ListsIpv4AddressesWithLoopback) {
    auto listed = ipv4_interfaces();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    bool loopback = false;
    // Only loopback is looked for, as the other addresses depend on the machine.
    for (const auto& entry : *listed) loopback |= entry.address == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace platform::http
