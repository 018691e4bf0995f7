/*
 * Follows a plugin registry from creation to destruction: it gives one registrar per key, lists
 * the keys in the order they were first asked for, and keeps added plugins alive until it ends
 * itself. A call made from the UI side shows that a registrar's messenger is the endpoint which
 * answers there.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/channel/channels.hpp"
#include "platform/channel/plugin_registry.hpp"

namespace pc = platform::channel;

TEST(PluginRegistry, OneRegistrarPerKeyInFirstRequestOrderHoldingItsPlugins) {
    pc::PumpedQueue queue;
    pc::Messenger messenger(queue);
    std::weak_ptr<int> watched;
    {
        pc::PluginRegistry registry(messenger.native());
        auto& first = registry.registrar_for("DirectoriesPlugin");
        auto& second = registry.registrar_for("PreferencesPlugin");
        EXPECT_EQ(&registry.registrar_for("DirectoriesPlugin"), &first);
        EXPECT_NE(&first, &second);
        EXPECT_EQ(registry.keys(), (std::vector<std::string>{"DirectoriesPlugin", "PreferencesPlugin"}));
        auto plugin = std::make_shared<int>(7);
        watched = plugin;
        // The test gives up its own strong reference here, so from now on the weak pointer stays
        // live only if the registrar kept one.
        second.add_plugin(std::move(plugin));
        EXPECT_FALSE(watched.expired());
        EXPECT_EQ(second.plugin_count(), 1u);

        // The registrar's endpoint is the native side of the messenger.
        pc::MethodChannel served(second.messenger(), "test/registered");
        served.set_handler([](const pc::MethodCall&, pc::Responder result) { result.success(pc::Value(true)); });
        std::optional<pc::Reply> reply;
        pc::MethodChannel(messenger.ui(), "test/registered").invoke("ping", {}, [&](pc::Reply r) { reply = r; });
        queue.run_until([&] { return reply.has_value(); });
        ASSERT_TRUE(reply && reply->is_success());
    }
    EXPECT_TRUE(watched.expired()) << "plugins end with the registry";
}
