/*
 * Exercises a companion host from the sealing of an envelope to the stop of its server. Requests
 * reach it two ways: post() and exchange() go through real sockets, where the HTTP status matters,
 * while call_sealed() hands the envelope straight to _handle and looks at the decrypted result.
 * Refusals before an envelope opens are bare HTTP statuses; later ones travel sealed inside a 200
 * reply, which is why many tests compare "code: message" text. The tests steer time through
 * now_ms, and operations other than pairing need the session learnt from a pairing. request_of()
 * overwrites last_id, so a test that needs an id later copies it first.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "host_fixture.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture but the suite name. Googletest builds a new fixture for each test,
// so every test here begins with a freshly started host and an unpaired phone_a.
class HostServer : public HostFixture {};

// ---- the envelope ----------------------------------------------------------------------

TEST(Envelope, BothSidesDeriveOneKeyAndEachDirectionItsOwnLabel) {
    const auto host_key = *platform::crypto::x25519_generate();
    const auto phone_key = *platform::crypto::x25519_generate();
    // The first argument is the caller's own key pair and the second the other side's public key.
    // X25519 gives the same secret with the roles swapped, so neither side has to send the derived
    // key.
    const EnvelopeKey a = _shared(host_key, phone_key.public_key);
    EXPECT_EQ(a, _shared(phone_key, host_key.public_key));

    const json message = {{"requestId", "r1"}, {"text", "héllo"}};
    const json envelope = _seal(a, message, kRequestLabel);
    EXPECT_EQ(_unb64(envelope["nonce"].get<std::string>()).size(), 12u);
    EXPECT_EQ(_unb64(envelope["mac"].get<std::string>()).size(), 16u);
    // GCM adds no padding, so the cipher text is as long as the plain text. The length is counted
    // in bytes: the é of the text takes two in UTF-8.
    EXPECT_EQ(_unb64(envelope["body"].get<std::string>()).size(), message.dump().size());
    EXPECT_EQ(_open(a, envelope, kRequestLabel), message);
    // The label is authenticated along with the cipher text, so the right key with the wrong label
    // still fails. This keeps a request from being sent back as if it were a reply.
    EXPECT_THROW(_open(a, envelope, kReplyLabel), FormatException);
    // Sealing the same message again must draw a new nonce, because GCM loses its protection when
    // a nonce repeats under one key.
    EXPECT_NE(_seal(a, message, kRequestLabel)["nonce"], envelope["nonce"]);

    // Turns the exception into text, and returns "derived" if none comes, so a key that is wrongly
    // accepted shows up as a readable mismatch.
    const auto refused = [&](Bytes key) {
        try {
            _shared(host_key, key);
        } catch (const CompanionException& e) {
            return e.error + ": " + e.message;
        }
        return std::string("derived");
    };
    EXPECT_EQ(refused(Bytes(31, 7)), "unauthorized: Invalid device key.");
    EXPECT_EQ(refused(Bytes(32, 0)), "unauthorized: Invalid device key.");
}

TEST(LocalAddress, AcceptsPrivateLoopbackAndLinkLocalOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},          {"10.1.2.3", true},      {"127.0.0.9", true},        {"172.16.0.1", true},
        {"172.31.0.1", true}, {"172.32.0.1", false},   {"172.15.255.255", false},  {"192.168.1.20", true},
        {"192.169.0.1", false}, {"169.254.3.4", true}, {"8.8.8.8", false},         {"::1", true},
        {"fe80::1", true},    {"fe80::1%eth0", true},  {"febf::1", true},          {"fec0::1", false},
        {"fd00::5", true},    {"fc00::5", true},       {"2001:db8::1", false},     {"::ffff:10.1.2.3", true},
        {"::ffff:8.8.8.8", false}, {"not an address", false},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(CompanionHost::_localAddress(address), local) << address;
}

TEST(PairingUri, EncodesEachValueAsAQueryComponent) {
    // 32 bytes make 44 base64 characters, the last one a "=" of padding, so the expected text is
    // the first 43 characters plus "%3D". The 0xfe bytes of the token split into the values 63,
    // 47, 59 and 62, which brings in the two characters where base64 alphabets differ; the
    // expected text leaves them unescaped.
    const std::string key = b64(std::string(32, '\x01'));
    const std::string token = b64(std::string(32, '\xfe'));
    ASSERT_TRUE(key.ends_with("=") && token.ends_with("="));
    const std::string encoded_key = key.substr(0, 43) + "%3D";
    const std::string encoded_token = token.substr(0, 43) + "%3D";
    EXPECT_EQ(pairing_uri("192.168.1.5", 52000, key, token),
              "orvane://pair?v=1&host=192.168.1.5&port=52000&key=" + encoded_key + "&token=" + encoded_token);
}

// ---- statuses before the envelope ----------------------------------------------------------

TEST_F(HostServer, OnlyLocalPeersAreServedAndOthersGetA403First) {
    // Each address is what the host is made to see, not where the connection comes from. nullopt
    // stands for a peer whose address cannot be found, and it is refused like a public one.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {"172.32.0.1", 403}, {"8.8.8.8", 403},      {std::nullopt, 403},       {"192.168.1.20", 200},
        {"172.31.0.1", 200}, {"fe80::1", 200},      {"::ffff:10.1.2.3", 200},
    };
    int source = 10;
    for (const auto& [address, status] : cases) {
        const std::string from = "127.0.0." + std::to_string(++source);
        {
            std::lock_guard lock(seen_as_lock);
            seen_as[from] = address;
        }
        // The envelope and token are valid in every case, so a 403 can come from the address
        // alone.
        const json envelope = request_of(phone_a, "pair", {{"token", *host->_pairingToken}});
        const Answer answer = post(envelope, from);
        EXPECT_EQ(answer.status, status) << address.value_or("(none)");
        if (status == 403) {
            EXPECT_EQ(answer.body, "");
        }
    }
}

TEST_F(HostServer, MethodPathAndLengthAreJudgedBeforeTheBody) {
    const json envelope = request_of(phone_a, "pair", {{"token", *host->_pairingToken}});
    // Copied now because the request built further down replaces last_id, while the padded
    // envelope is answered under this id.
    const std::string id = last_id;
    const std::string body = envelope.dump();
    EXPECT_EQ(exchange("GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
    EXPECT_EQ(exchange(RawClient::post("/x", body)).status, 404);
    // Only the headers are sent: the answer cannot wait for the body.
    EXPECT_EQ(exchange("POST /v1 HTTP/1.1\r\nContent-Length: 524289\r\n\r\n").status, 413);
    // A body of exactly the limit is read (the envelope padded with spaces).
    const std::string padded = body + std::string(524288 - body.size(), ' ');
    const Answer full = exchange(RawClient::post("/v1", padded));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(outcome(opened(phone_a, full, id)), "ok");
    // The token is wrong on purpose and does not matter: a 200 shows that the query string did not
    // keep the path from matching /v1.
    const json again = request_of(phone_a, "pair", {{"token", "x"}});
    EXPECT_EQ(exchange(RawClient::post("/v1?q=1", again.dump())).status, 200);

    // Without a Content-Length the host has to count as it reads. Each chunk is 0x10000 = 65536
    // bytes; eight make exactly 524288, and the ninth goes over. The closing zero chunk is left
    // out, so the 413 cannot depend on reaching the end of the body.
    std::string chunked = "POST /v1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 9; ++i) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    EXPECT_EQ(exchange(chunked).status, 413);
}

TEST_F(HostServer, BodiesThatDoNotOpenToARequestIdGetABare401AndLeaveNothing) {
    const auto before = tree();
    const std::string token = *host->_pairingToken;
    // Builds the envelope without request_of(), so that a case can choose its own request id and
    // label.
    const auto sealed_with = [&](json message, std::string_view label) {
        json envelope = _seal(envelope_key(phone_a), message, label);
        envelope["key"] = b64(std::string(phone_a.key.public_key.begin(), phone_a.key.public_key.end()));
        return envelope;
    };
    const json good_message = {{"requestId", "r-good"}, {"time", now_ms}, {"op", "pair"}, {"token", token}};
    const json good = sealed_with(good_message, kRequestLabel);
    // Flips the lowest bit of the first decoded byte and encodes again. The base64 and the lengths
    // stay valid, so the damage has to be caught when the envelope is opened.
    const auto flipped = [&](const char* member) {
        json copy = good;
        Bytes bytes = _unb64(copy[member].get<std::string>());
        bytes[0] ^= 1;
        copy[member] = _b64(bytes);
        return copy.dump();
    };
    const auto with_key = [&](Bytes key) {
        json copy = good;
        copy["key"] = _b64(key);
        return copy.dump();
    };
    // The first eight bodies fail to parse, to yield a key or to open. The last two open correctly
    // and are refused for their request id, yet they get the same bare answer.
    const std::pair<const char*, std::string> cases[] = {
        {"not json", "{\"key\":"},
        {"no key", json{{"nonce", good["nonce"]}, {"body", good["body"]}, {"mac", good["mac"]}}.dump()},
        {"31-byte key", with_key(Bytes(31, 9))},
        {"all-zero key", with_key(Bytes(32, 0))},
        {"reply label", sealed_with(good_message, kReplyLabel).dump()},
        {"flipped body", flipped("body")},
        {"flipped nonce", flipped("nonce")},
        {"flipped mac", flipped("mac")},
        {"81-character id", sealed_with(with(good_message, {{"requestId", std::string(81, 'a')}}), kRequestLabel).dump()},
        {"dot id", sealed_with(with(good_message, {{"requestId", "."}}), kRequestLabel).dump()},
    };
    for (const auto& [name, body] : cases) {
        const Answer answer = exchange(RawClient::post("/v1", body));
        EXPECT_EQ(answer.status, 401) << name;
        // An empty body tells the sender nothing about which step failed.
        EXPECT_EQ(answer.body, "") << name;
    }
    // A body that ends early, and one that goes silent (the idle time is
    // short in this test), are not read.
    const std::string whole = RawClient::post("/v1", good.dump());
    const int to = port();
    // Holds back the last 10 bytes and then ends the sending side, so Content-Length promises more
    // than will come while the client can still read the answer.
    std::function<int()> truncated = [to, part = whole.substr(0, whole.size() - 10)] {
        RawClient client(to);
        client.send(part);
        client.finish_sending();
        return RawClient::status_of(client.read_all());
    };
    EXPECT_EQ(wait_for(on_worker<int>(std::move(truncated))), 401);

    // Refused bodies must leave no spent id, no trusted device, no manifest and no change to the
    // tree taken at the start.
    EXPECT_EQ(host->_replay.size(), 0u);
    EXPECT_TRUE(host->trustedDevices().empty());
    EXPECT_EQ(host->_manifests.size(), 0u);
    EXPECT_EQ(tree(), before);
    // The same request whole still pairs: nothing above spent its id.
    EXPECT_EQ(outcome(opened(phone_a, post(good), "r-good")), "ok");
}

TEST_F(HostServer, ASilentBodyIsAnswered401AfterTheIdleTime) {
    wait_for(host->stop());
    // The limit is changed while the host is stopped and then taken into a new run. The request
    // below promises 50 bytes, sends 7 and stays silent.
    host->_serverLimits.idle = 200ms;
    start();
    const Answer answer = exchange("POST /v1 HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"key\":");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "");
}

// ---- sealed outcomes --------------------------------------------------------------------------

TEST_F(HostServer, PairingNeedsTheTokenInsideTheWindowUnlessTheDeviceIsTrusted) {
    const std::string token = *host->_pairingToken;
    Phone other;
    EXPECT_EQ(outcome(call_sealed(other, "pair", {{"token", "wrong"}})), "unauthorized: Pairing code expired or device not trusted.");
    EXPECT_EQ(outcome(call_sealed(other, "pair")), "unauthorized: Pairing code expired or device not trusted.");
    // Even the right token does not let an untrusted device run another operation: the token
    // counts for "pair" alone.
    EXPECT_EQ(outcome(call_sealed(other, "list", {{"token", token}})),
              "unauthorized: Pairing code expired or device not trusted.");
    // Requests of devices that are not trusted take no room in the replay cache.
    EXPECT_EQ(host->_replay.size(), 0u);

    // The deadline itself is still open.
    now_ms = started_at + 600'000;
    // Drops the events of the start, so that the count below covers the pairing alone.
    events.clear();
    const json paired = pair(phone_a);
    EXPECT_EQ(paired, (json{{"deviceId", phone_a.peer()}, {"version", 1}, {"session", *host->_session}}));
    EXPECT_EQ(host->trustedDevices(), std::vector<std::string>{phone_a.peer()});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (CompanionEvent{"paired", "", 0, 0, "Device paired securely"}));

    now_ms += 1;
    EXPECT_EQ(outcome(call_sealed(other, "pair", {{"token", token}})), "unauthorized: Pairing code expired or device not trusted.");
    // A trusted device pairs again late, with any token, and learns the session.
    EXPECT_EQ(call_sealed(phone_a, "pair", {{"token", "anything"}})["session"], *host->_session);
    // The second event belongs to the repeated pairing of phone_a; the refused attempt of the
    // other phone emitted none.
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "ok");
}

// The code belongs to the run, not to one phone: pairing neither uses it up nor changes it. Its
// window is 600'000 ms from the start, the last millisecond included, and a restart opens a new
// window with a new token.
TEST_F(HostServer, PhonesPairWithTheCodeOfTheRunUntilItsWindowClosesAndANewRunHasANewCode) {
    const std::string code = host->pairingPayload();
    const std::string token = *host->_pairingToken;
    Phone second, third, late;
    // Several phones inside one window, each with the code shown at start.
    const std::pair<std::int64_t, Phone*> pairings[] = {{300'000, &phone_a}, {450'000, &second}, {600'000, &third}};
    for (const auto& [at, phone] : pairings) {
        now_ms = started_at + at;
        const json paired = call_sealed(*phone, "pair", {{"token", token}});
        EXPECT_EQ(outcome(paired), "ok") << at;
        // Kept for the list call below. The session is shared by the whole run, so the one learnt
        // by the third phone also serves the second.
        session = paired.value("session", "");
        EXPECT_EQ(host->pairingPayload(), code) << at;
        EXPECT_EQ(*host->_pairingToken, token) << at;
    }
    // The devices are expected in the order in which they paired.
    EXPECT_EQ(host->trustedDevices(), (std::vector<std::string>{phone_a.peer(), second.peer(), third.peer()}));
    now_ms = started_at + 600'001;
    EXPECT_EQ(outcome(call_sealed(late, "pair", {{"token", token}})),
              "unauthorized: Pairing code expired or device not trusted.");
    EXPECT_FALSE(host->is_trusted(late.peer()));
    // Only trusted phones are served now; they pair without any code.
    EXPECT_EQ(outcome(call_sealed(third, "pair")), "ok");
    EXPECT_EQ(outcome(call_sealed(second, "list")), "ok");

    wait_for(host->stop());
    start();
    const std::string next_token = *host->_pairingToken;
    EXPECT_NE(next_token, token);
    EXPECT_NE(host->pairingPayload(), code);
    EXPECT_EQ(outcome(call_sealed(late, "pair", {{"token", token}})),
              "unauthorized: Pairing code expired or device not trusted.");
    EXPECT_EQ(outcome(call_sealed(late, "pair", {{"token", next_token}})), "ok");
}

TEST_F(HostServer, ARecordThatCannotBeWrittenFailsAloneNeverTheListing) {
    pair(phone_a);
    const json plain = {{"id", "plain"}, {"owner", phone_a.peer()}, {"name", "a.jpg"}, {"size", 1},
                        {"sha256", std::string(64, 'a')}, {"offset", 0}, {"state", "uploading"}, {"kind", "original"}};
    // The loop wraps the string in 125 arrays, and the metadata object that holds it makes the
    // 126th level. The record is put straight into the store, past any check an upload would meet.
    json deep = "x";
    for (int i = 1; i < 126; ++i) deep = json::array({deep});
    // As an older build could have saved it: 126 levels of metadata.
    host->_manifests.put("deep", with(with(plain, {{"id", "deep"}}), {{"metadata", {{"location", deep}}}}));
    host->_manifests.put("plain", plain);

    const json listed = call_sealed(phone_a, "list");
    ASSERT_EQ(outcome(listed), "ok");
    ASSERT_EQ(listed["jobs"].size(), 1u);
    EXPECT_EQ(listed["jobs"][0]["id"], "plain");
    // Asked for by itself, the record yields a general error, still sealed, while the listing
    // above just leaves it out and succeeds.
    EXPECT_EQ(outcome(call_sealed(phone_a, "status", {{"args", {{"id", "deep"}}}})),
              "request_failed: Unable to complete this request.");
    EXPECT_EQ(outcome(call_sealed(phone_a, "status", {{"args", {{"id", "plain"}}}})), "ok");
}

// The reply's plain text as it was sealed, so its member order shows.
std::string plain_text_of(const EnvelopeKey& key, const std::string& body) {
    // Decrypts by hand because the test needs the text itself, not a parsed object. The fixed-size
    // spans rely on a 12-byte nonce and a 16-byte tag, so the envelope must be well formed. A
    // failed tag check gives an empty string, which the caller's parse then rejects by throwing.
    const json envelope = json::parse(body);
    const Bytes cipher = _unb64(envelope["body"].get<std::string>());
    const Bytes nonce = _unb64(envelope["nonce"].get<std::string>());
    const Bytes tag = _unb64(envelope["mac"].get<std::string>());
    const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kReplyLabel.data()), kReplyLabel.size());
    auto plain = platform::crypto::aes256gcm_open(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), cipher,
                                                  std::span<const std::uint8_t, 16>(tag.data(), 16), label);
    if (!plain) return "";
    return std::string(plain->begin(), plain->end());
}

// ordered_json keeps members as they stood in the parsed text, so this list is the order on the
// wire.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST_F(HostServer, PublicManifestsGoOnTheWireWithTheirKeysInTheStatedOrder) {
    pair(phone_a);
    // owner and sourceId are stored but missing from the stated list, so the comparison of keys
    // also proves that they stay out of the reply.
    json record = {{"owner", phone_a.peer()}, {"sourceId", "src"}};
    const std::vector<std::string> stated = {"id",     "name",     "size",     "sha256", "offset",
                                             "state",  "resultId", "outputTransferId", "result", "preset",
                                             "error",  "metadata", "progress", "label",  "kind"};
    // The values are mere fillers such as "name-value", even for size; id alone must be real,
    // since the status request looks the record up by it.
    for (const std::string& key : stated) record[key] = key == "id" ? json("full") : json(key + "-value");
    host->_manifests.put("full", record);
    const auto reply_of = [&](const std::string& op, const json& inner) {
        const json envelope = request_of(phone_a, op, inner);
        const auto response = wait_for(host->_handle(platform::http::Request{"POST", "/v1", "127.0.0.1", envelope.dump()}));
        return nlohmann::ordered_json::parse(plain_text_of(envelope_key(phone_a), response.body));
    };
    const auto status = reply_of("status", {{"args", {{"id", "full"}}}});
    EXPECT_EQ(keys_of(status["result"]), stated);
    const auto listed = reply_of("list", json::object());
    ASSERT_EQ(listed["result"]["jobs"].size(), 1u);
    EXPECT_EQ(keys_of(listed["result"]["jobs"][0]), stated);
    // A new transfer holds only some of the keys: still in the stated order.
    const auto begun = reply_of("uploadBegin", {{"args", {{"id", "new"}, {"name", "n.jpg"}, {"size", 3},
                                                          {"sha256", std::string(64, 'a')}}}});
    // metadata and kind appear although the request gave neither; keys without a value, such as
    // resultId, are left out rather than sent as null.
    EXPECT_EQ(keys_of(begun["result"]),
              (std::vector<std::string>{"id", "name", "size", "sha256", "offset", "state", "metadata", "kind"}));
}

TEST_F(HostServer, OperationsNeedTheCurrentSession) {
    pair(phone_a);
    const std::string old_session = session;
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "ok");
    wait_for(host->stop());
    start();
    EXPECT_NE(*host->_session, old_session);
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "unauthorized: Reconnect to the current companion session.");
    // With an empty session request_of() leaves the member out altogether, so this covers an
    // absent session and the call before it an outdated one.
    session.clear();
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "unauthorized: Reconnect to the current companion session.");
    // Trust outlives the restart: the phone pairs without a token and receives the session of the
    // new run.
    EXPECT_EQ(call_sealed(phone_a, "pair")["session"], *host->_session);
}

TEST_F(HostServer, TheTimeWindowIsThreeHundredSecondsEitherWay) {
    pair(phone_a);
    const std::pair<std::int64_t, std::string> cases[] = {
        {300'000, "ok"}, {-300'000, "ok"}, {301'000, "replay: Expired or repeated request."},
        {-301'000, "replay: Expired or repeated request."}};
    // The inner object is merged last, so its time replaces the one request_of() fills in. Exactly
    // 300'000 ms passes in both directions.
    for (const auto& [offset, expected] : cases)
        EXPECT_EQ(outcome(call_sealed(phone_a, "list", {{"time", now_ms + offset}})), expected) << offset;
    // A time that is a fraction type, a string or null is a malformed request, not an expired one,
    // so it gets the general error instead of "replay". An unknown operation has a code of its
    // own.
    const std::pair<json, std::string> malformed[] = {
        {{{"time", 1.7e12}}, "request_failed: Unable to complete this request."},
        {{{"time", std::to_string(now_ms)}}, "request_failed: Unable to complete this request."},
        {{{"time", nullptr}}, "request_failed: Unable to complete this request."},
        {{{"args", json::array()}}, "request_failed: Unable to complete this request."},
        {{{"op", "explode"}}, "operation: Unsupported operation."},
    };
    for (const auto& [inner, expected] : malformed) {
        const std::string op = inner.contains("op") ? inner["op"].get<std::string>() : "list";
        EXPECT_EQ(outcome(call_sealed(phone_a, op, inner)), expected) << inner.dump();
    }
    // Absent args reach the operation as an empty object.
    EXPECT_EQ(call_sealed(phone_a, "list"), (json{{"jobs", json::array()}, {"nextCursor", nullptr}}));
}

TEST_F(HostServer, TheSameRequestIsServedOnceAlsoAfterAFailure) {
    pair(phone_a);
    // The finished envelope is kept and sent twice, since a second request_of() would carry a new
    // id and never count as a repeat.
    const json listing = request_of(phone_a, "list");
    EXPECT_EQ(outcome(sealed(phone_a, listing)), "ok");
    EXPECT_EQ(outcome(sealed(phone_a, listing)), "replay: Expired or repeated request.");

    const json failing = request_of(phone_a, "status", {{"args", {{"id", "missing"}}}});
    const std::string failing_id = last_id;
    EXPECT_EQ(outcome(sealed(phone_a, failing)), "not_found: Transfer or job not found.");
    // The failure has spent the id as well: the answer is "replay" now, not "not_found" again.
    EXPECT_EQ(outcome(sealed(phone_a, failing)), "replay: Expired or repeated request.");
    // Over the network as well.
    EXPECT_EQ(outcome(opened(phone_a, post(failing), failing_id)), "replay: Expired or repeated request.");
}

TEST_F(HostServer, EachStartEmptiesTheReplayCacheAndTheOldRunsRequestsNeedItsSession) {
    pair(phone_a);
    const json listing = request_of(phone_a, "list");
    const std::string listing_id = last_id;
    EXPECT_EQ(outcome(sealed(phone_a, listing)), "ok");
    ASSERT_GT(host->_replay.size(), 0u);
    wait_for(host->stop());
    EXPECT_GT(host->_replay.size(), 0u);  // a stop keeps it
    start();
    EXPECT_EQ(host->_replay.size(), 0u);
    // Entries are keyed by device and request id together, so two phones may use the same id.
    EXPECT_FALSE(host->_replay.contains(phone_a.peer() + ":" + listing_id));
    // What the cache no longer holds the new session refuses.
    EXPECT_EQ(outcome(opened(phone_a, post(listing), listing_id)),
              "unauthorized: Reconnect to the current companion session.");
    // The refusal for the old session left no entry behind.
    EXPECT_EQ(host->_replay.size(), 0u);
}

TEST_F(HostServer, AnEntryLivesUntilBothItsReceiptAndItsTimeAreOutOfTheWindow) {
    pair(phone_a);
    const std::int64_t t0 = now_ms;
    // A request whose clock leads by the whole window.
    const json leading = request_of(phone_a, "list", {{"time", t0 + 300'000}});
    EXPECT_EQ(outcome(sealed(phone_a, leading)), "ok");
    const json level = request_of(phone_a, "list");
    EXPECT_EQ(outcome(sealed(phone_a, level)), "ok");
    // Three entries at this point: the pairing, the leading request and the level one.
    const std::size_t entries = host->_replay.size();

    // At exactly 300 s the level request is still spent.
    now_ms = t0 + 300'000;
    EXPECT_EQ(outcome(sealed(phone_a, level)), "replay: Expired or repeated request.");
    // Past its receipt's window the leading one still passes the time check
    // and must still be refused.
    now_ms = t0 + 300'001;
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "ok");
    // Three entries less two plus one makes two. The leading one stays because its own time, t0 +
    // 300'000, is just 1 ms away from the clock.
    EXPECT_EQ(host->_replay.size(), entries - 1);  // the pairing and the level one went; one came
    EXPECT_EQ(outcome(sealed(phone_a, leading)), "replay: Expired or repeated request.");
    // One millisecond later than the leading request needs: the listing made at t0 + 300'001 stays
    // in the window up to t0 + 600'001. At 600'002 both are out, and the newest listing alone
    // remains.
    now_ms = t0 + 600'002;
    EXPECT_EQ(outcome(call_sealed(phone_a, "list")), "ok");
    EXPECT_EQ(host->_replay.size(), 1u);
}

// ---- lifecycle --------------------------------------------------------------------------------

TEST_F(HostServer, ThePayloadNamesTheBoundAddressAndNothingElseIsBound) {
    const std::string payload = host->pairingPayload();
    const std::string prefix = "orvane://pair?v=1&host=127.0.0.1&port=" + std::to_string(port()) + "&key=";
    ASSERT_TRUE(payload.starts_with(prefix)) << payload;
    EXPECT_EQ(payload, pairing_uri("127.0.0.1", port(), host->_publicKey, *host->_pairingToken));
    // Both values end in base64 padding, which must arrive escaped: once before "&token=" and once
    // at the very end.
    EXPECT_NE(payload.find("%3D&token="), std::string::npos);
    EXPECT_TRUE(payload.ends_with("%3D"));
    // Not every address of the computer: another loopback address is not served.
    RawClient elsewhere(port(), "127.0.0.1");
    EXPECT_TRUE(elsewhere.connected());
    const int to = port();
    std::function<bool()> other = [to] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(to));
        ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    };
    EXPECT_FALSE(wait_for(on_worker<bool>(std::move(other))));
}

TEST_F(HostServer, StartTwiceFailsStopTwiceEmitsTwiceAndThePayloadGoes) {
    EXPECT_EQ(failure_of<StateError>(host->start(archive())), "Bad state: Host already running.");
    events.clear();
    wait_for(host->stop());
    wait_for(host->stop());
    // The second stop finds nothing running and still reports "disconnected".
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (CompanionEvent{"disconnected", "", 0, 0, "disconnected"}));
    EXPECT_FALSE(host->running());
    EXPECT_THROW(host->pairingPayload(), StateError);
    // Both the token and the session must be gone; either one left over fails the check.
    EXPECT_FALSE(host->_pairingToken || host->_session);
    start();
    EXPECT_EQ(events.back(), (CompanionEvent{"listening", "", 0, 0, "listening"}));
}

TEST_F(HostServer, StopDropsConnectionsThatWaitAtOnce) {
    const int to = port();
    std::function<std::optional<std::string>()> waiting = [to] {
        RawClient client(to);
        client.send("POST /v1 HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
        return client.read_all(10s);
    };
    auto pending = on_worker<std::optional<std::string>>(std::move(waiting));
    // Waits until the server holds the connection. Otherwise stop() could run before the client
    // arrives, and the test would prove nothing.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return host->_server->open_connections() == 1; }));
    const auto began = std::chrono::steady_clock::now();
    wait_for(host->stop());
    // An empty text means that the connection was closed without a single byte of answer.
    EXPECT_EQ(wait_for(std::move(pending)), std::optional<std::string>(""));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);  // the client gives up at 10 s
}

TEST_F(HostServer, AFifthConnectionFromOneAddressIsRefusedBeforeAnyKeyIsChecked) {
    const int to = port();
    std::function<int()> crowd = [to, server = host->_server] {
        // The four connections stay open until the vector goes out of scope at the end of the
        // worker's function, so they still count when the fifth arrives. The wait below gives up
        // after 1000 rounds of 10 ms, about 10 seconds.
        std::vector<std::unique_ptr<RawClient>> four;
        for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<RawClient>(to, "127.0.0.7"));
        // the server holds all four before the fifth comes, however slow the machine
        for (int i = 0; i < 1000 && server->open_connections() < 4; ++i) std::this_thread::sleep_for(10ms);
        RawClient fifth(to, "127.0.0.7");
        // The fifth client sends nothing and still reads a 503, so the refusal rests on the number
        // of connections and not on a request.
        return RawClient::status_of(fifth.read_all());
    };
    EXPECT_EQ(wait_for(on_worker<int>(std::move(crowd))), 503);
    EXPECT_EQ(host->_replay.size(), 0u);
}

}  // namespace
}  // namespace orvane::test

