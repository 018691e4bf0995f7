#include "orvane_app/plugins.hpp"

#include <array>

#include "orvane_engine/plugin.hpp"
#include "platform/channel/qt_plugins.hpp"

namespace orvane_app {

namespace {

constexpr std::array kPlugins = {
    PluginEntry{platform::channel::DirectoriesPlugin::kClassName, &platform::channel::DirectoriesPlugin::register_with},
    PluginEntry{platform::channel::PreferencesPlugin::kClassName, &platform::channel::PreferencesPlugin::register_with},
    PluginEntry{orvane_engine::kRegistrarKey,
                static_cast<void (*)(platform::channel::PluginRegistrar&)>(
                    &orvane_engine::OrvaneEnginePlugin::register_with)},
};

constexpr std::array<ChannelObjectFactory, 0> kChannelObjects{};

}  // namespace

std::span<const PluginEntry> generated_plugins() { return kPlugins; }

void RegisterGeneratedPlugins(platform::channel::PluginRegistry& registry, std::span<const PluginEntry> plugins) {
    for (const auto& plugin : plugins) plugin.register_with(registry.registrar_for(plugin.key));
}

std::span<const ChannelObjectFactory> channel_objects() { return kChannelObjects; }

}  // namespace orvane_app
