/*
 * Checks OrvaneSecrets::perform and OrvaneSecrets::account against an in-memory store, so a result
 * can be compared both with the reply map and with the bytes that were really kept. Calls go
 * through the fixture's run, which wraps the arguments in a Value and hands over the fixture's
 * store; write and read build on it. gtest constructs a new fixture for each test, so items,
 * counters and injected failures don't carry over. Within a test the order matters, as later
 * expectations rest on what earlier writes and deletes left behind.
 */
#include <gtest/gtest.h>

#include <string>

#include "ov_native/orvane_secrets.hpp"

namespace pc = platform::channel;
namespace ps = platform::secrets;
using ov_native::OrvaneSecrets;
using ov_native::SecureStorageError;
using pc::Value;

namespace {

struct Secrets : testing::Test {
    ps::MemorySecretStore store;

    std::expected<pc::Map, SecureStorageError> run(std::string_view operation, pc::Map arguments) {
        return OrvaneSecrets::perform(operation, Value(std::move(arguments)), store);
    }
    std::expected<pc::Map, SecureStorageError> write(const std::string& key, Value value) {
        return run("writeSecret", {{"key", key}, {"value", std::move(value)}});
    }
    std::expected<pc::Map, SecureStorageError> read(const std::string& key) { return run("readSecret", {{"key", key}}); }
    // Builds the store's own lookup key, whose account must already carry the prefix: read("host")
    // and item("orvane.host") reach the same entry. Tests use it to look behind perform and to
    // plant bytes directly.
    ps::Query item(const std::string& account) { return {"com.orvane.storage", account}; }
};

const SecureStorageError bad_key{1, "A valid secure-storage key is required."};
// Expected for a key that is the prefix alone; a key of 121 bytes gets bad_key.
const SecureStorageError too_long{1, "Secure-storage key is too long."};
const SecureStorageError bad_value{1, "Secure values must be UTF-8 text no larger than 32 KiB."};
const SecureStorageError undecodable{1, "Stored secure data could not be decoded."};

TEST_F(Secrets, WritesReadsAndDeletes) {
    EXPECT_EQ(read("host"), (pc::Map{{"value", Value()}})) << "never written reads null";
    EXPECT_EQ(write("host", "secret one"), (pc::Map{{"stored", true}}));
    EXPECT_EQ(read("host"), (pc::Map{{"value", "secret one"}}));
    EXPECT_EQ(store.items.at(item("orvane.host")), ps::Bytes({'s', 'e', 'c', 'r', 'e', 't', ' ', 'o', 'n', 'e'}));

    EXPECT_EQ(write("host", "two"), (pc::Map{{"stored", true}}));
    EXPECT_EQ(store.adds, 1) << "the second write updates in place";
    // Counts attempts: the first write's update found no item and went on to an add, the second
    // write's update found one, hence 2 updates beside 1 add.
    EXPECT_EQ(store.updates, 2);
    EXPECT_EQ(read("host"), (pc::Map{{"value", "two"}}));

    // An empty string is a real value and reads back as "", unlike the null Value of a key that
    // was never written.
    EXPECT_EQ(write("empty", ""), (pc::Map{{"stored", true}}));
    EXPECT_EQ(read("empty"), (pc::Map{{"value", ""}}));

    // The second round deletes a key that is already gone and must still answer true.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run("deleteSecret", {{"key", "host"}}), (pc::Map{{"deleted", true}}));
    EXPECT_EQ(read("host"), (pc::Map{{"value", Value()}}));
}

TEST_F(Secrets, KeysAndAccounts) {
    struct Case {
        const char* name;
        Value key;
        std::expected<std::string, SecureStorageError> account;
    };
    const std::string k120(120, 'k');
    // The length limit applies to the key as passed, prefix included. "orvane." is 7 bytes, so 7 +
    // 113 = 120 is accepted and kept as it is, while 120 bytes without the prefix also pass and
    // give an account of 127 bytes.
    const std::vector<Case> cases = {
        {"plain", "host", "orvane.host"},
        {"already prefixed", "orvane.host", "orvane.host"},
        {"prefix in other case", "Orvane.host", "orvane.Orvane.host"},
        {"all allowed characters", "A-z_0.9", "orvane.A-z_0.9"},
        {"120 bytes", k120, "orvane." + k120},
        {"120 bytes with the prefix", "orvane." + std::string(113, 'k'), "orvane." + std::string(113, 'k')},
        {"121 bytes", std::string(121, 'k'), std::unexpected(bad_key)},
        {"the prefix alone", "orvane.", std::unexpected(too_long)},
        {"empty", "", std::unexpected(bad_key)},
        {"space", "a b", std::unexpected(bad_key)},
        {"slash", "a/b", std::unexpected(bad_key)},
        {"non-ASCII letter", "caf\xc3\xa9", std::unexpected(bad_key)},
        {"not text", 5, std::unexpected(bad_key)},
        {"null", Value(), std::unexpected(bad_key)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrvaneSecrets::account(&c.key), c.account);
    }
    // A null pointer means no key argument at all; it gets the same error as the null Value in the
    // table.
    EXPECT_EQ(OrvaneSecrets::account(nullptr), std::unexpected(bad_key));

    // With and without the prefix one item; the other letter case another.
    ASSERT_TRUE(write("orvane.token", "a"));
    EXPECT_EQ(read("token"), (pc::Map{{"value", "a"}}));
    EXPECT_EQ(read("Orvane.token"), (pc::Map{{"value", Value()}}));
}

TEST_F(Secrets, RefusalsNameTheKeyFirstAndNeverTheValue) {
    struct Case {
        const char* name;
        std::string operation;
        pc::Map arguments;
        SecureStorageError error;
    };
    // 32 * 1024 bytes, the largest value accepted; one more byte makes the refused 32,769.
    const std::string limit(32768, 'v');
    // The first row is wrong in two ways, operation and key. Expecting bad_key there pins the
    // order: the key is checked before the operation.
    const std::vector<Case> cases = {
        {"unknown operation with an empty key", "listSecrets", {{"key", ""}}, bad_key},
        {"unknown operation", "listSecrets", {{"key", "k"}}, {1, "Unsupported secure-storage operation."}},
        {"operation in other case", "ReadSecret", {{"key", "k"}}, {1, "Unsupported secure-storage operation."}},
        {"no key", "readSecret", {}, bad_key},
        {"value missing", "writeSecret", {{"key", "k"}}, bad_value},
        {"value not text", "writeSecret", {{"key", "k"}, {"value", 12}}, bad_value},
        {"value of 32,769 bytes", "writeSecret", {{"key", "k"}, {"value", limit + "v"}}, bad_value},
        {"value not UTF-8", "writeSecret", {{"key", "k"}, {"value", std::string("\xff")}}, bad_value},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.operation, c.arguments);
        // Leaves the test if a call succeeds, because error() may not be called on an expected
        // that holds a value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Has to come before the accepted write below, since it shows that none of the refused writes
    // left an item.
    EXPECT_TRUE(store.items.empty());
    EXPECT_EQ(write("k", limit), (pc::Map{{"stored", true}})) << "exactly 32,768 bytes";
    EXPECT_EQ(read("k"), (pc::Map{{"value", limit}}));
}

TEST_F(Secrets, StoredDataThatCannotBeText) {
    store.items[item("orvane.big")] = ps::Bytes(32769, 'a');
    // Planted directly, as a write refuses text that isn't UTF-8. 0xc3 opens a two-byte sequence,
    // but 0x28 is no continuation byte (0x80 to 0xbf).
    store.items[item("orvane.binary")] = ps::Bytes{0xc3, 0x28};
    store.items[item("orvane.limit")] = ps::Bytes(32768, 'a');
    EXPECT_EQ(read("big"), std::unexpected(undecodable));
    EXPECT_EQ(read("binary"), std::unexpected(undecodable));
    EXPECT_TRUE(read("limit"));
}

TEST_F(Secrets, StoreFailuresCarryTheirStatus) {
    store.fail_read = ps::not_available;
    EXPECT_EQ(read("k"), std::unexpected(SecureStorageError{-25291, "Secure storage is unavailable (status -25291)."}));
    // Lifted before the next step, so that each expectation meets one injected failure.
    store.fail_read.reset();

    store.fail_remove = ps::interaction_not_allowed;
    EXPECT_EQ(run("deleteSecret", {{"key", "k"}}),
              std::unexpected(SecureStorageError{-25308, "Secure data could not be removed (status -25308)."}));
    store.fail_remove.reset();

    // An update failing otherwise than not found never adds.
    store.items[item("orvane.k")] = ps::Bytes{'o', 'l', 'd'};
    store.fail_update = ps::interaction_not_allowed;
    EXPECT_EQ(write("k", "new secret"),
              std::unexpected(SecureStorageError{-25308, "Secure data could not be stored (status -25308)."}));
    // No earlier step in this test writes successfully, so a count of 0 shows that the refused
    // update didn't go on to an add.
    EXPECT_EQ(store.adds, 0);
    EXPECT_EQ(store.items.at(item("orvane.k")), (ps::Bytes{'o', 'l', 'd'}));
    store.fail_update.reset();

    // An add failing after not found stores nothing.
    store.fail_add = ps::io_failure;
    auto failed = write("fresh", "new secret");
    EXPECT_EQ(failed, std::unexpected(SecureStorageError{-36, "Secure data could not be stored (status -36)."}));
    EXPECT_EQ(failed.error().message.find("new secret"), std::string::npos);
    EXPECT_FALSE(store.items.contains(item("orvane.fresh")));
}

}  // namespace
