#pragma once
// The plugins and native channel objects of the application, in the order
// they are set up: the plugins first, each under its key, then the channel
// objects the window keeps alive.

#include <memory>
#include <span>
#include <string_view>

#include "platform/channel/messenger.hpp"
#include "platform/channel/plugin_registry.hpp"

namespace tarnwell_app {

struct PluginEntry {
    std::string_view key;
    void (*register_with)(platform::channel::PluginRegistrar& registrar);
};

// Standard directories, preferences, then the engine adapter.
std::span<const PluginEntry> generated_plugins();

void RegisterGeneratedPlugins(platform::channel::PluginRegistry& registry,
                              std::span<const PluginEntry> plugins = generated_plugins());

// Makes an object that serves its channels on the messenger for as long as
// the window holds it.
using ChannelObjectFactory = std::shared_ptr<void> (*)(const platform::channel::Endpoint& messenger);

// The native channel objects, made after the plugins.
std::span<const ChannelObjectFactory> channel_objects();

}  // namespace tarnwell_app
