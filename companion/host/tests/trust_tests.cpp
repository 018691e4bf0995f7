/*
 * Checks how the host keeps its trusted devices in two places: an index, peers.json in the archive
 * folder, and one entry per device in the native secret store. A device counts as trusted only if
 * the index lists it and its entry holds the marker text. Loading compares the two and takes in an
 * older trusted.json; granting and revoking change the entry, read it back, and then bring index
 * and memory into line. The tests seed either place directly, intercept native calls to make a
 * step fail, and compare memory, file and call order.
 */
#include <nlohmann/json.hpp>

#include "companion_fixture.hpp"
#include "companion_host/host.hpp"
#include "companion_protocol/identity.hpp"

namespace orvane::test {
namespace {

using nlohmann::json;

// Builds a well-formed id of 64 lower-case hex digits by padding the number with a: peer(7) is 63
// times a and then 7. `n` must not be negative, as a minus sign is no hex digit.
std::string peer(int n) {
    std::string hex = std::to_string(n);
    return std::string(64 - hex.size(), 'a') + hex;
}

class Trust : public CompanionFixture {
protected:
    CompanionHost host{secrets};

    // Sets the folder directly and does not open an archive, so no trust is loaded until a test
    // calls _loadTrust().
    void SetUp() override {
        _privateDirectory(path("archive"));
        host._directory = path("archive");
        host._archivePath = path("archive");
    }
    std::string file(std::string_view name) const { return path("archive/" + std::string(name)); }
    // Writes into the store's map without a native call, so seeding does not show up in the call
    // counts. The host supplies the account name because it depends on the archive folder.
    void mark_trusted(const std::string& id) { native.store[host._trustAccount(id)] = std::string(kTrustMarker); }
    void write_index(const json& peers) { write_file(file("peers.json"), json{{"peers", peers}}.dump()); }
    // An index of `count` devices, each with its entry, loaded.
    json trust_many(int count) {
        // The ids run from peer(0) to peer(count - 1): with 256 devices, peer(7) is trusted and
        // peer(300) is not.
        json ids = json::array();
        for (int i = 0; i < count; ++i) {
            ids.push_back(peer(i));
            mark_trusted(peer(i));
        }
        write_index(ids);
        wait_for(host._loadTrust());
        return ids;
    }
    json index() const { return json::parse(read_file(file("peers.json"))); }
    // Turns the outcome into text. An unexpected success becomes "no failure" and so fails the
    // caller's comparison.
    std::string failure(platform::ui::Task<> task) {
        try {
            wait_for(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(Trust, AnIndexedIdWithoutItsEntryIsUntrustedSilentlyAndDroppedAtTheNextWrite) {
    // Of the three listed ids, the first has the marker, the second an entry with other text and
    // the third no entry. Loading trusts only the first and raises no error for the others.
    write_index({peer(1), peer(2), peer(3)});
    mark_trusted(peer(1));
    native.store[host._trustAccount(peer(2))] = "other text";
    wait_for(host._loadTrust());
    EXPECT_EQ(host.trustedDevices(), std::vector<std::string>{peer(1)});
    EXPECT_EQ(index()["peers"].size(), 3u);  // untouched until written again

    wait_for(host._grantTrust(peer(4)));
    EXPECT_EQ(host.trustedDevices(), (std::vector<std::string>{peer(1), peer(4)}));
    // The index is written from the trusted list, so the second and third ids disappear as the
    // fourth comes in.
    EXPECT_EQ(index(), (json{{"peers", {peer(1), peer(4)}}}));
    EXPECT_EQ(native.store.at(host._trustAccount(peer(4))), kTrustMarker);
}

TEST_F(Trust, TheIndexHoldsAtMost256WellFormedIds) {
    const json full = trust_many(256);
    EXPECT_EQ(host.trustedDevices().size(), 256u);

    json over = full;
    over.push_back(peer(999));
    json upper = json::array({std::string(64, 'A')});
    const std::string invalid = "CompanionException(identity): Invalid trusted device index.";
    const struct {
        const char* name;
        std::string text;
        std::string failure;
    } cases[] = {
        {"257 ids", json{{"peers", over}}.dump(), invalid},
        {"upper case", json{{"peers", upper}}.dump(), invalid},
        {"63 digits", json{{"peers", {std::string(63, 'a')}}}.dump(), invalid},
        {"no peers", json{{"other", json::array()}}.dump(), invalid},
        {"peers not a list", json{{"peers", "x"}}.dump(), invalid},
        {"a list", full.dump(), "FormatException: The trusted device index is not a JSON object."},
    };
    for (const auto& c : cases) {
        write_file(file("peers.json"), c.text);
        EXPECT_EQ(failure(host._loadTrust()), c.failure) << c.name;
        // 256 devices were trusted before the first case, so a failed load empties the list in
        // memory and does not keep the old one.
        EXPECT_TRUE(host.trustedDevices().empty()) << c.name;
    }
    write_file(file("peers.json"), "{broken");
    // The rest of the message is the parser's own, so only the prefix is compared. The load after
    // << runs only if the check fails.
    EXPECT_TRUE(failure(host._loadTrust()).starts_with("FormatException: ")) << failure(host._loadTrust());
}

TEST_F(Trust, ALegacyListMovesInAfterTheIndexEachIdOnceAndIsDeleted) {
    write_index({peer(1), peer(2)});
    mark_trusted(peer(1));
    mark_trusted(peer(2));
    write_file(file("trusted.json"), json::array({peer(2), peer(3)}).dump());
    wait_for(host._loadTrust());
    // The index's ids come first, then the new ones from the old list; peer(2) is in both and
    // appears once. peer(3) had no entry, so the move also writes its marker.
    EXPECT_EQ(index(), (json{{"peers", {peer(1), peer(2), peer(3)}}}));
    EXPECT_EQ(host.trustedDevices(), (std::vector<std::string>{peer(1), peer(2), peer(3)}));
    EXPECT_EQ(native.store.at(host._trustAccount(peer(3))), kTrustMarker);
    EXPECT_FALSE(exists(file("trusted.json")));
}

TEST_F(Trust, AFailedMigrationKeepsTheLegacyListForTheNextLoad) {
    write_file(file("trusted.json"), json::array({peer(5), peer(6)}).dump());
    // Returning true means the call was answered here, false lets it go on to the fake store. Each
    // read gives a wrong text, so no written marker can be confirmed.
    native.intercept = [](const pc::MethodCall& call, const pc::Responder& responder) {
        if (call.method != "readSecret") return false;
        responder.success(pc::Map{{"value", "not-marker"}});
        return true;
    };
    EXPECT_EQ(failure(host._loadTrust()), "SecureStorageException: Trusted device migration could not be confirmed.");
    EXPECT_TRUE(host.trustedDevices().empty());
    // The old list is deleted only after a confirmed move. The second load therefore starts from
    // the same two ids and succeeds once reads are normal again.
    EXPECT_TRUE(exists(file("trusted.json")));
    EXPECT_FALSE(exists(file("peers.json")));

    native.intercept = {};
    wait_for(host._loadTrust());
    EXPECT_EQ(host.trustedDevices(), (std::vector<std::string>{peer(5), peer(6)}));
    EXPECT_FALSE(exists(file("trusted.json")));
}

TEST_F(Trust, At256ANewDeviceGetsCapacityWhileATrustedOnePairsAgain) {
    const json full = trust_many(256);
    const auto writes = native.count("writeSecret");
    EXPECT_EQ(failure(host._grantTrust(peer(300))), "CompanionException(capacity): Trusted device limit reached.");
    wait_for(host._grantTrust(peer(7)));
    // Unchanged after both calls: the refused device left no entry, and pairing a trusted device
    // again needs no write, even with the list full.
    EXPECT_EQ(native.count("writeSecret"), writes);
    EXPECT_EQ(host.trustedDevices().size(), 256u);
    EXPECT_FALSE(host.is_trusted(peer(300)));
}

TEST_F(Trust, AGrantIsInMemoryOnlyAfterItsEntryAndIndexAreWritten) {
    native.intercept = [](const pc::MethodCall& call, const pc::Responder& responder) {
        if (call.method != "readSecret") return false;
        // The read-back gives a null value, so the write does not count as confirmed. Neither the
        // list in memory nor the index file may then name the device.
        responder.success(pc::Map{{"value", pc::Value()}});
        return true;
    };
    EXPECT_EQ(failure(host._grantTrust(peer(1))), "SecureStorageException: Trusted device save was not confirmed.");
    EXPECT_TRUE(host.trustedDevices().empty());
    EXPECT_FALSE(exists(file("peers.json")));
}

TEST_F(Trust, RevokingChecksTheIdRemovesEntryAndStorageRecordAndRewritesTheIndex) {
    // peer(9) is listed without an entry, so it is not trusted and is absent from the index after
    // the first revoke.
    write_index({peer(1), peer(2), peer(9)});
    mark_trusted(peer(1));
    mark_trusted(peer(2));
    wait_for(host._loadTrust());
    host._phoneStorage[peer(1)] = json{{"total", 1}};

    EXPECT_EQ(failure(host.revoke("ABC")), "CompanionException(identity): Invalid trusted device index.");
    // The id is checked before the store is touched.
    EXPECT_EQ(native.count("deleteSecret"), 0u);

    wait_for(host.revoke(peer(1)));
    EXPECT_EQ(host.trustedDevices(), std::vector<std::string>{peer(2)});
    EXPECT_FALSE(native.store.contains(host._trustAccount(peer(1))));
    EXPECT_FALSE(host._phoneStorage.contains(peer(1)));
    EXPECT_EQ(index(), (json{{"peers", {peer(2)}}}));

    // not trusted, well formed: fine, and the index is written again
    write_index({peer(2), peer(9)});
    // Put back into the file by hand, peer(9) is still not trusted. Revoking it succeeds and
    // rewrites the index from memory, which drops it.
    wait_for(host.revoke(peer(9)));
    EXPECT_EQ(index(), (json{{"peers", {peer(2)}}}));
}

TEST_F(Trust, AnEntryStillReadableAfterDeleteKeepsTheDevice) {
    mark_trusted(peer(1));
    write_index({peer(1)});
    wait_for(host._loadTrust());
    native.intercept = [](const pc::MethodCall& call, const pc::Responder& responder) {
        if (call.method != "deleteSecret") return false;
        responder.success(pc::Map{{"deleted", true}});  // but nothing was removed
        return true;
    };
    // The reported success of the delete is not enough: the entry is read back, and while it can
    // still be read the device stays in memory and in the index.
    EXPECT_EQ(failure(host.revoke(peer(1))), "SecureStorageException: Trusted device removal was not confirmed.");
    EXPECT_EQ(host.trustedDevices(), std::vector<std::string>{peer(1)});
    EXPECT_EQ(index(), (json{{"peers", {peer(1)}}}));
}

TEST_F(Trust, GrantsAndRevokesStartedTogetherRunInCallOrder) {
    // All five are started before the first is awaited, so their order comes from the host's queue
    // and not from the waits below.
    auto a = host._grantTrust(peer(1));
    auto b = host.revoke(peer(1));
    auto c = host._grantTrust(peer(2));
    auto d = host.revoke("bad");
    auto e = host._grantTrust(peer(1));
    wait_for(std::move(a));
    wait_for(std::move(b));
    wait_for(std::move(c));
    EXPECT_EQ(failure(std::move(d)), "CompanionException(identity): Invalid trusted device index.");
    wait_for(std::move(e));
    const auto account = [&](int n) { return host._trustAccount(peer(n)); };
    // A grant is a write and a read-back, a revoke a delete and a read-back. The malformed id
    // makes no native call and does not stop the grant queued after it.
    EXPECT_EQ(native.calls, (std::vector<std::string>{
                                "writeSecret " + account(1), "readSecret " + account(1),    // grant 1
                                "deleteSecret " + account(1), "readSecret " + account(1),   // revoke 1
                                "writeSecret " + account(2), "readSecret " + account(2),    // grant 2
                                "writeSecret " + account(1), "readSecret " + account(1)}));  // grant 1 again
    // peer(1) was removed and granted again after peer(2), so it now comes last.
    EXPECT_EQ(host.trustedDevices(), (std::vector<std::string>{peer(2), peer(1)}));
    EXPECT_TRUE(host._locks.empty());
}

TEST_F(Trust, DevicesTrustedForOneFolderAreUnknownInAnother) {
    wait_for(host._grantTrust(peer(1)));
    CompanionHost other{secrets};
    _privateDirectory(path("customer"));
    other._directory = path("customer");
    wait_for(other._loadTrust());
    EXPECT_TRUE(other.trustedDevices().empty());
    // Both hosts use the same secret store, but the account name differs by folder, so an entry
    // made for one folder does not count in the other.
    EXPECT_NE(other._trustAccount(peer(1)), host._trustAccount(peer(1)));
    wait_for(host._loadTrust());
    EXPECT_EQ(host.trustedDevices(), std::vector<std::string>{peer(1)});
}

}  // namespace
}  // namespace orvane::test
