/*
 * Drives the secret store's client against the in-memory native side and checks the value or the
 * exact failure text of each operation. Some tests let calls through to the map for full round
 * trips; others put a fixed reply or refusal in its place for one method. The recorded calls show
 * which requests went out, so a refusal by the client can be told from one by the native side.
 */
#include "companion_fixture.hpp"
#include "companion_protocol/secure_storage.hpp"

namespace orvane::test {
namespace {

using pc::Value;

class SecretStore : public CompanionFixture {
protected:
    // Every call of `method` answers `reply` (a value, or an error when
    // `error` is set, or not implemented when `unserved`).
    void answer(std::string method, Value reply) {
        // Method and reply are captured by value because the lambda outlives this call. Calls of
        // other methods fall through to the map.
        native.intercept = [method, reply](const pc::MethodCall& call, const pc::Responder& responder) {
            if (call.method != method) return false;
            responder.success(reply);
            return true;
        };
    }
    void refuse(std::string method, bool unserved) {
        native.intercept = [method, unserved](const pc::MethodCall& call, const pc::Responder& responder) {
            if (call.method != method) return false;
            // Two ways to refuse: no such method, or an error with a detail text that must not
            // show up in the client's message.
            if (unserved) responder.not_implemented();
            else responder.error("secure_storage_error", std::string("Keychain status -25308"));
            return true;
        };
    }
};

TEST_F(SecretStore, BadKeysAndOversizedValuesAreRefusedBeforeTheChannelIsCalled) {
    // The second key is one character over the limit of 120, and the last is a letter outside
    // ASCII.
    const std::string refused_keys[] = {"", std::string(121, 'k'), "a/b", "a b", "é"};
    for (const auto& key : refused_keys) {
        const std::string expected = "SecureStorageException: Invalid secure storage key.";
        EXPECT_EQ(failure_of<SecureStorageException>(secrets.read(key)), expected) << key;
        EXPECT_EQ(failure_of<SecureStorageException>(secrets.write(key, "v")), expected) << key;
        EXPECT_EQ(failure_of<SecureStorageException>(secrets.remove(key)), expected) << key;
    }
    std::string too_large;
    // Makes 16384 x 2 = 32768 bytes, exactly the limit; the "a" added below makes 32769. Counted
    // in characters both would be far under it, so this shows that bytes are counted.
    for (int i = 0; i < 16384; ++i) too_large += "é";  // two bytes each
    const std::string largest = too_large;
    too_large += "a";
    EXPECT_EQ(failure_of<SecureStorageException>(secrets.write("k", too_large)),
              "SecureStorageException: Secure storage value is too large.");
    // The native side records a call before it answers, so an empty list means that nothing was
    // sent.
    EXPECT_TRUE(native.calls.empty());

    const std::string accepted_keys[] = {"k", std::string(120, 'K'), "companion.trust.A_b-9"};
    for (const auto& key : accepted_keys) {
        wait_for(secrets.write(key, largest));
        EXPECT_EQ(wait_for(secrets.read(key)), largest) << key;
        wait_for(secrets.remove(key));
        // After removal the read succeeds with no value; absence is not a failure.
        EXPECT_EQ(wait_for(secrets.read(key)), std::nullopt) << key;
    }
    // One write for each accepted key; the refused ones added none.
    EXPECT_EQ(native.count("writeSecret"), 3u);
}

TEST_F(SecretStore, EachReadReplyShapeGetsItsAnswer) {
    // Served as a reply because write would refuse this text, which leaves the check on the
    // reading side to be tested.
    std::string too_large(32769, 'v');
    // A null `failure` marks a case that must succeed with `value`. "none" is a reply that is null
    // itself and fails, while "value none" is a map with a null in it and reads as absent. A reply
    // of the wrong kind gets the text for an unavailable store, a map with the wrong content the
    // one for an invalid response.
    const struct {
        const char* name;
        Value reply;
        std::optional<std::string> value;
        const char* failure;
    } cases[] = {
        {"none", Value(), std::nullopt, "Secure storage response is invalid."},
        {"no value", pc::Map{{"other", "x"}}, std::nullopt, "Secure storage response is invalid."},
        {"a number", pc::Map{{"value", 5}}, std::nullopt, "Secure storage response is invalid."},
        {"bytes", pc::Map{{"value", pc::Bytes{1}}}, std::nullopt, "Secure storage response is invalid."},
        {"value none", pc::Map{{"value", Value()}}, std::nullopt, nullptr},
        {"text", pc::Map{{"value", "s3cret"}}, "s3cret", nullptr},
        {"too large", pc::Map{{"value", too_large}}, std::nullopt, "Secure storage value is too large."},
        {"not a map", Value(pc::List{Value("value")}), std::nullopt, "Native secure storage is unavailable."},
        {"text reply", Value("s3cret"), std::nullopt, "Native secure storage is unavailable."},
    };
    for (const auto& c : cases) {
        answer("readSecret", c.reply);
        if (c.failure) {
            EXPECT_EQ(failure_of<SecureStorageException>(secrets.read("k")), std::string("SecureStorageException: ") + c.failure)
                << c.name;
        } else {
            EXPECT_EQ(wait_for(secrets.read("k")), c.value) << c.name;
        }
    }
}

TEST_F(SecretStore, EachFailureOfTheThreeCallsHasItsText) {
    // A null `flag` marks the call that has no confirmation to check.
    const struct {
        const char* method;
        const char* flag;
        const char* unconfirmed;
        const char* failed;
    } calls[] = {
        {"readSecret", nullptr, nullptr, "Native secure storage is unavailable."},
        {"writeSecret", "stored", "Secure storage did not confirm saving.", "Unable to save in native secure storage."},
        {"deleteSecret", "deleted", "Secure storage did not confirm removal.", "Unable to remove secure storage value."},
    };
    // Runs the operation that sends the given method and returns its failure text, or "no
    // failure", which matches none of the expected ones.
    const auto run = [&](std::string_view method) {
        if (method == "readSecret") return failure_of<SecureStorageException>(secrets.read("k"));
        if (method == "writeSecret") return failure_of<SecureStorageException>(secrets.write("k", "v"));
        return failure_of<SecureStorageException>(secrets.remove("k"));
    };
    const std::string prefix = "SecureStorageException: ";
    for (const auto& c : calls) {
        refuse(c.method, false);
        EXPECT_EQ(run(c.method), prefix + c.failed) << c.method << " error";
        refuse(c.method, true);
        EXPECT_EQ(run(c.method), prefix + c.failed) << c.method << " not implemented";
        // Reading has no confirming flag, and its reply shapes are covered by the test above.
        if (!c.flag) continue;
        // Text is not a map, so this counts as a failed call and not as an unconfirmed one.
        answer(c.method, Value("yes"));
        EXPECT_EQ(run(c.method), prefix + c.failed) << c.method << " not a map";
        // A null reply, an empty map, false, the number 1 and the text "true": all miss the
        // boolean true that is required.
        const Value unconfirmed[] = {Value(), pc::Map{}, pc::Map{{c.flag, false}}, pc::Map{{c.flag, 1}},
                                     pc::Map{{c.flag, "true"}}};
        for (const auto& reply : unconfirmed) {
            answer(c.method, reply);
            EXPECT_EQ(run(c.method), prefix + c.unconfirmed) << c.method;
        }
    }
    // nobody serves the channel at all: no secret service, no fallback
    native.intercept = {};
    // A second channel of the same name removes the handler the fixture had set. Clearing
    // `intercept` alone would leave the map answering.
    pc::MethodChannel(messenger.native(), "orvane/native").set_handler({});
    EXPECT_EQ(run("readSecret"), prefix + "Native secure storage is unavailable.");
    EXPECT_EQ(run("writeSecret"), prefix + "Unable to save in native secure storage.");
}

}  // namespace
}  // namespace orvane::test
