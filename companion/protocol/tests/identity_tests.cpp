/*
 * Exercises loading a device key pair that lives in the secret store under an entry derived from
 * the folder's path. The tests follow the routes a load can take: an existing entry is used, an
 * older key file moves into the store, and with neither a new pair is made. They also check that a
 * failed load leaves the entry or file it found as it was. Failures are compared by their full
 * text, since that is what tells a damaged identity from a store that cannot be used.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "companion_fixture.hpp"
#include "companion_protocol/identity.hpp"
#include "companion_protocol/shared.hpp"

namespace orvane::test {
namespace {

using pc::Value;

class Identity : public CompanionFixture {
protected:
    std::string archive() const { return path("archive"); }
    // Must match the name the loader builds, as tests use it to plant and to look up entries
    // directly.
    std::string entry_key(const std::string& folder) const { return "companion.host-key." + _storageScope(folder); }
    KeyPair load(const std::string& folder) { return wait_for(_loadKey(secrets, folder, "host-key.json")); }
    // Returns the text of whatever was thrown; a load that succeeds gives "no failure", which
    // matches no expected text.
    std::string load_failure(const std::string& folder) {
        try {
            load(folder);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
    static KeyPair fresh_pair() {
        auto pair = platform::crypto::x25519_generate();
        EXPECT_TRUE(pair);
        return *pair;
    }
    // Reads answer `other` once a write was made, as a store that lost it.
    void lose_writes(std::string other) {
        // The flag lives in the stored lambda and lasts from call to call. Reads before the first
        // write still reach the map, so the loader finds no entry and goes on to save; the write
        // reaches the map too, and only the read after it answers `other`. Installing the lambda
        // again starts with the flag cleared.
        native.intercept = [other, wrote = false](const pc::MethodCall& call, const pc::Responder& responder) mutable {
            if (call.method == "writeSecret") wrote = true;
            if (call.method != "readSecret" || !wrote) return false;
            responder.success(pc::Map{{"value", other}});
            return true;
        };
    }
};

TEST_F(Identity, OneFolderKeepsItsKeyAndAnotherFolderGetsAnother) {
    const KeyPair first = load(archive());
    EXPECT_EQ(mode_of(archive()), 0700u);
    EXPECT_EQ(native.store.size(), 1u);
    EXPECT_EQ(native.store.at(entry_key(archive())), encode_key(first));
    EXPECT_EQ(first.public_key, load(archive()).public_key);
    // "/./" at the end names the same folder, so it must find the same entry instead of making a
    // second key.
    EXPECT_EQ(first.public_key, load(archive() + "/./").public_key);
    EXPECT_NE(first.public_key, load(path("customer")).public_key);
    EXPECT_EQ(native.store.size(), 2u);
    EXPECT_TRUE(names_in(archive()).empty());  // nothing written beside the store
}

TEST_F(Identity, ScopesAreLexicalAndTellALinkFromItsTarget) {
    const std::string scope = _storageScope("/srv/archive");
    EXPECT_EQ(scope.size(), 24u);
    // None of these paths needs to exist: "/srv/x/../archive" is reduced as text, without looking
    // for x.
    for (const char* same : {"/srv/archive/", "/srv/./archive", "/srv/x/../archive", "//srv//archive", "/srv/archive/."})
        EXPECT_EQ(_storageScope(same), scope) << same;
    EXPECT_NE(_storageScope("/srv/archive2"), scope);

    ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
    // The link is not resolved, so a folder reached through it has a key of its own.
    EXPECT_NE(_storageScope(path("link")), _storageScope(path("real")));

    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // A relative path is taken from the current directory, so its scope changes with the place the
    // process runs in.
    EXPECT_EQ(_storageScope("relative/folder"), _storageScope(std::string(here) + "/relative/folder"));
}

TEST_F(Identity, ALegacyFileMovesInWithTheSameKeyAndIsDeleted) {
    // The folder must be there first, because write_file does not create it.
    _privateDirectory(archive());
    const KeyPair legacy = fresh_pair();
    const std::string text = encode_key(legacy);
    write_file(archive() + "/host-key.json", text);
    const KeyPair loaded = load(archive());
    EXPECT_EQ(loaded.public_key, legacy.public_key);
    EXPECT_EQ(loaded.private_key, legacy.private_key);
    // The entry is the file's text unchanged, and the file goes once the store holds it.
    EXPECT_EQ(native.store.at(entry_key(archive())), text);
    EXPECT_FALSE(exists(archive() + "/host-key.json"));
}

TEST_F(Identity, ADamagedLegacyFileFailsIdentityAndStays) {
    _privateDirectory(archive());
    const KeyPair pair = fresh_pair();
    const KeyPair other = fresh_pair();
    // One byte short of the 32 that an X25519 key has.
    const std::string short_key = _b64(Bytes(31, 9));
    // In order: no JSON, an array, a short private key, halves of two different pairs, a number
    // for a key, and text that does not decode. In the fourth each half is well formed, so only
    // checking the public key against the private one can reveal it.
    const std::string damaged[] = {
        "not json",
        R"(["private","public"])",
        nlohmann::json{{"private", short_key}, {"public", _b64(pair.public_key)}}.dump(),
        nlohmann::json{{"private", _b64(pair.private_key)}, {"public", _b64(other.public_key)}}.dump(),
        nlohmann::json{{"private", _b64(pair.private_key)}, {"public", 5}}.dump(),
        nlohmann::json{{"private", "%%%"}, {"public", _b64(pair.public_key)}}.dump(),
    };
    for (const auto& text : damaged) {
        write_file(archive() + "/host-key.json", text);
        EXPECT_EQ(load_failure(archive()), "CompanionException(identity): Companion device identity could not be verified.")
            << text;
        EXPECT_EQ(read_file(archive() + "/host-key.json"), text);
        // An empty store shows that no new key was made in place of the damaged one.
        EXPECT_TRUE(native.store.empty());
    }
}

TEST_F(Identity, WithBothTheEntryIsUsedAndTheFileDeletedUnread) {
    const KeyPair stored = load(archive());
    // The text would fail identity if it were parsed, so a successful load shows that the entry
    // alone was used.
    write_file(archive() + "/host-key.json", "not json at all");
    EXPECT_EQ(load(archive()).public_key, stored.public_key);
    EXPECT_FALSE(exists(archive() + "/host-key.json"));
}

TEST_F(Identity, AStoreThatReadsBackOtherTextIsNotTrusted) {
    lose_writes("something else");
    EXPECT_EQ(load_failure(archive()), "SecureStorageException: Companion identity save could not be confirmed.");

    // The first attempt's write did reach the map. Left there, its entry would be found and the
    // file would not be migrated.
    native.store.clear();
    const std::string text = encode_key(fresh_pair());
    write_file(archive() + "/host-key.json", text);
    lose_writes("something else");
    EXPECT_EQ(load_failure(archive()), "SecureStorageException: Companion identity migration could not be confirmed.");
    EXPECT_EQ(read_file(archive() + "/host-key.json"), text);  // kept for the next start
}

TEST_F(Identity, AStoredIdentityFailingVerificationIsNeverReplaced) {
    // Both halves have the right length, so it is their not belonging together that must be
    // noticed.
    const std::string bad = nlohmann::json{{"private", _b64(Bytes(32, 1))}, {"public", _b64(Bytes(32, 2))}}.dump();
    native.store[entry_key(archive())] = bad;
    EXPECT_EQ(load_failure(archive()), "CompanionException(identity): Companion device identity could not be verified.");
    EXPECT_EQ(native.store.at(entry_key(archive())), bad);
    // No write at all may be tried, not even one of the same text; a new key would give the device
    // another identity.
    EXPECT_EQ(native.count("writeSecret"), 0u);
}

TEST_F(Identity, WithoutASecretServiceTheLoadFailsAndNothingIsWrittenToAFile) {
    // Every call is answered with an error, so the load already fails on its first read and cannot
    // take this for an absent key.
    native.intercept = [](const pc::MethodCall&, const pc::Responder& responder) {
        responder.error("secure_storage_error", std::string("The name org.freedesktop.secrets was not provided"));
        return true;
    };
    EXPECT_EQ(load_failure(archive()), "SecureStorageException: Native secure storage is unavailable.");
    // names_in throws for a missing folder, so this also shows that the folder was made before the
    // load failed.
    EXPECT_TRUE(names_in(archive()).empty());
}

}  // namespace
}  // namespace orvane::test
