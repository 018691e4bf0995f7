/*
 * Calls both plugins from the user interface's endpoint over a pumped queue, without Qt's event
 * loop. Each test registers its plugin through the registry, then uses `call` to send one method
 * and wait for the reply. The settings folder belongs to the whole suite, not to one test, so the
 * preferences test clears the store before counting entries.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "platform/channel/channels.hpp"
#include "platform/channel/qt_plugins.hpp"
#include "test_support/temp_dir.hpp"

namespace pc = platform::channel;

namespace {

struct QtPlugins : testing::Test {
    static void SetUpTestSuite() {
        // Keep the settings file out of the real home.
        dir_.emplace("tarnwell-settings");
        folder = dir_->path();
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        // A default-constructed QSettings finds its file by these names, so they and the folder
        // above must be set before a handler makes one.
        QCoreApplication::setOrganizationName("Orvane");
        QCoreApplication::setApplicationName("tarnwell-tests");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // Turns the asynchronous invoke into a plain call by pumping the queue until the callback has
    // filled `reply`. Should pumping end without one, the caller gets an error reply, which fails
    // the success checks.
    pc::Reply call(std::string_view channel, const std::string& method, pc::Value arguments = {}) {
        std::optional<pc::Reply> reply;
        pc::MethodChannel(messenger.ui(), std::string(channel))
            .invoke(method, std::move(arguments), [&](pc::Reply r) { reply = std::move(r); });
        queue.run_until([&] { return reply.has_value(); });
        return reply.value_or(pc::Reply::error("no reply"));
    }

    static inline std::optional<test_support::TempDir> dir_;
    static inline std::string folder;
    // Declaration order matters: the messenger is built on the queue and the registry on the
    // messenger's endpoint, and they are destroyed in reverse.
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
};

TEST_F(QtPlugins, DirectoriesAnswerAbsoluteFolders) {
    pc::DirectoriesPlugin::register_with(registry.registrar_for(pc::DirectoriesPlugin::kClassName));
    for (const auto* method : {"applicationSupportDirectory", "temporaryDirectory", "applicationCacheDirectory"}) {
        const auto reply = call(pc::kDirectoriesChannel, method);
        ASSERT_TRUE(reply.is_success()) << method;
        const auto* path = reply.result()->get_string();
        ASSERT_TRUE(path) << method;
        EXPECT_TRUE(path->starts_with('/')) << *path;
    }
    EXPECT_TRUE(call(pc::kDirectoriesChannel, "homeDirectory").is_not_implemented());
}

TEST_F(QtPlugins, PreferencesKeepKindsAndForget) {
    pc::PreferencesPlugin::register_with(registry.registrar_for(pc::PreferencesPlugin::kClassName));
    ASSERT_TRUE(call(pc::kPreferencesChannel, "clear").is_success());
    // One value each of Boolean, text, integer and list. The 3, for example, is an int32, is
    // stored as the text 3 and must come back equal to an int32.
    const std::vector<std::pair<std::string, pc::Value>> stored = {
        {"reducedMotion", pc::Value(true)},
        {"language", pc::Value("de")},
        {"tourStep", pc::Value(3)},
        {"exclusions", pc::Value(pc::List{pc::Value("/a"), pc::Value("/b")})},
    };
    for (const auto& [key, value] : stored) {
        ASSERT_TRUE(call(pc::kPreferencesChannel, "set", pc::Map{{"key", key}, {"value", value}}).is_success()) << key;
    }
    auto all = call(pc::kPreferencesChannel, "getAll");
    ASSERT_TRUE(all.is_success());
    const auto* map = all.result()->get_map();
    ASSERT_TRUE(map);
    // An equal size shows that nothing but these four entries is in the store.
    EXPECT_EQ(map->size(), stored.size());
    for (const auto& [key, value] : stored) {
        ASSERT_TRUE(map->find(key)) << key;
        EXPECT_EQ(*map->find(key), value) << key;
    }
    ASSERT_TRUE(call(pc::kPreferencesChannel, "remove", pc::Map{{"key", "language"}}).is_success());
    EXPECT_EQ(call(pc::kPreferencesChannel, "set", pc::Map{{"value", 1}}).error()->code, "invalid_key");
    all = call(pc::kPreferencesChannel, "getAll");
    EXPECT_FALSE(all.result()->get_map()->contains("language"));
    // Four were stored and one removed, and the set without a key was refused before writing,
    // which leaves three.
    EXPECT_EQ(all.result()->get_map()->size(), 3u);
}

}  // namespace
