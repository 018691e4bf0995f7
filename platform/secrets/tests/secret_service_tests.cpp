// The Secret Service store against a real gnome-keyring-daemon on a private
// session bus that the test starts, never the user's own.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process/process.hpp"
#include "platform/secrets/secrets.hpp"
#include "test_support/temp_dir.hpp"

namespace ps = platform::secrets;
namespace pp = platform::process;
using namespace std::chrono_literals;

namespace {

// A literal becomes a string_view only up to its first zero byte, so a value with a zero inside is
// built from an initializer list instead.
ps::Bytes bytes(std::string_view text) { return ps::Bytes(text.begin(), text.end()); }

// Reads one byte at a time, so nothing after the newline is taken from the pipe. The newline
// itself is dropped. On timeout or end of output the part read so far comes back, which a caller
// cannot tell from a whole line.
std::string read_line(pp::Child& child, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        auto ready = pp::wait_ready(child.output().get(), POLLIN, 100ms);
        // A failed wait is treated like a quiet one: the loop goes round until the deadline ends
        // it.
        if (!ready || *ready == 0) continue;
        auto n = pp::read_some(child.output().get(), std::span<char>(&c, 1));
        // A failed read or a count of zero ends the line; a result that holds no count is tried
        // again.
        if (!n || (*n && **n == 0)) break;
        if (!*n) continue;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// Gives each test a bus and a keyring of its own, with their files in a temporary folder. The
// order in SetUp matters: the folders come first, then the bus, whose printed address the keyring
// and the store under test both need.
class PrivateKeyring : public testing::Test {
protected:
    test_support::TempDir tmp_{"tarnwell-keyring"};  // first made, last gone

    void SetUp() override {
        dir_ = tmp_.fs_path();
        for (const char* sub : {"home", "runtime", "data", "config"})
            std::filesystem::create_directory(dir_ / sub);
        // The XDG rules ask for a runtime directory that only its owner can enter.
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
        // No service directories: nothing on this bus starts by activation.
        std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                            "<busconfig><type>session</type><listen>unix:dir="
                                         << (dir_ / "runtime").string()
                                         << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                            "</policy></busconfig>\n";
        // With --nofork the spawned process stays the daemon itself, so killing bus_ stops the
        // bus. --print-address=1 writes the address to standard output, where read_line picks it
        // up.
        auto bus = pp::spawn({.program = "/usr/bin/dbus-daemon",
                              .arguments = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                                            "--print-address=1"},
                              .environment = {}});
        ASSERT_TRUE(bus) << bus.error().text();
        bus_ = std::move(*bus);
        // A `unix:dir=` listener chooses its own socket name inside the folder, so the address
        // can't be worked out beforehand.
        address_ = read_line(*bus_, 10'000ms);
        ASSERT_FALSE(address_.empty()) << "the bus printed no address";
        // The store's factory takes no address, so the environment carries it. This has to happen
        // before a test makes its store.
        ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1), 0);

        const auto home = (dir_ / "home").string();
        // HOME and the XDG folders point into the temporary folder, which keeps the daemon off the
        // user's own keyrings. --foreground keeps it as the child that TearDown kills.
        auto keyring = pp::spawn({.program = "/usr/bin/gnome-keyring-daemon",
                                  .arguments = {"--foreground", "--components=secrets", "--unlock",
                                                "--control-directory=" + (dir_ / "runtime").string()},
                                  .environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home,
                                                  "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                                  "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string()},
                                  .input = pp::Stdio::Pipe,
                                  .output = pp::Stdio::Null});
        ASSERT_TRUE(keyring) << keyring.error().text();
        keyring_ = std::move(*keyring);
        // The login keyring's password, then the end of input.
        ASSERT_TRUE(pp::write_all(keyring_->input().get(), "test-password"));
        // With --unlock the daemon reads the password up to end of file, so it would go on waiting
        // while this pipe stayed open.
        keyring_->input().reset();
    }

    void TearDown() override {
        // TearDown also runs after SetUp stopped at a failed assertion, when either process may
        // not have been started. The keyring goes before the bus it talks to.
        if (keyring_) keyring_->kill();
        if (bus_) bus_->kill();
    }

    // The daemon takes a moment to claim its name on the bus.
    void wait_for_service(ps::SecretStore& store) {
        // Polls with an account that the tests never add, so any answer other than not_available
        // shows that the service is up. Reaching the deadline reports nothing here; the test's
        // next expectation then fails.
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a busy machine
        while (store.read({"com.orvane.storage", "orvane.probe"}).status == ps::not_available &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    std::filesystem::path dir_;
    std::string address_;
    // Empty until SetUp has spawned each process. Being declared after tmp_, they are destroyed
    // before the folder goes.
    std::optional<pp::Child> bus_, keyring_;
};

// The steps build on each other: the checks on a missing item need the new, empty keyring, and the
// later ones need the item that add made.
TEST_F(PrivateKeyring, ReadsUpdatesAddsAndRemovesItems) {
    auto store = ps::make_secret_service_store();
    wait_for_service(*store);
    const ps::Query query{"com.orvane.storage", "orvane.host"};
    // Differs from the first query only in the case of one letter, so a lookup that ignored case
    // would wrongly find the item.
    const ps::Query other{"com.orvane.storage", "Orvane.host"};

    EXPECT_EQ(store->read(query).status, ps::item_not_found);
    EXPECT_EQ(store->update(query, bytes("first")), ps::item_not_found) << "update never creates";
    EXPECT_EQ(store->remove(query), ps::item_not_found);

    ASSERT_EQ(store->add(query, bytes("first")), ps::success);
    auto read = store->read(query);
    ASSERT_EQ(read.status, ps::success);
    EXPECT_EQ(read.data, bytes("first"));
    EXPECT_EQ(store->read(other).status, ps::item_not_found) << "accounts match exactly";

    // Bytes with their length: a zero byte inside and none at all.
    const ps::Bytes binary{'a', 0, 'b', 0xff};
    ASSERT_EQ(store->update(query, binary), ps::success);
    EXPECT_EQ(store->read(query).data, binary);
    ASSERT_EQ(store->update(query, {}), ps::success);
    read = store->read(query);
    // An empty value is still an item: the status tells it apart from a missing one, since the
    // data alone could not.
    EXPECT_EQ(read.status, ps::success);
    EXPECT_TRUE(read.data.empty());

    EXPECT_EQ(store->remove(query), ps::success);
    EXPECT_EQ(store->read(query).status, ps::item_not_found);
    EXPECT_EQ(store->remove(query), ps::item_not_found);
}

// Needs no daemon, so it does without the fixture. The address names a socket in a new folder
// where nothing listens, and all four operations must then report the missing service, not a
// missing item.
TEST(SecretServiceStore, AnswersNotAvailableWithoutAService) {
    const test_support::TempDir dir("tarnwell-nobus");
    const std::string address = "unix:path=" + dir / "no-bus";
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    auto store = ps::make_secret_service_store();
    const ps::Query query{"com.orvane.storage", "orvane.key"};
    EXPECT_EQ(store->read(query).status, ps::not_available);
    EXPECT_EQ(store->update(query, bytes("v")), ps::not_available);
    EXPECT_EQ(store->add(query, bytes("v")), ps::not_available);
    EXPECT_EQ(store->remove(query), ps::not_available);
}

}  // namespace
