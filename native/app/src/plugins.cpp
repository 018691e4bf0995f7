/*
 * Holds the two tables that decide what the window sets up, and hands them out as spans. Plugins
 * are registered through a registrar taken from the registry under their key, while channel
 * objects come from factories that are given the messenger's endpoint. The native factory first
 * gathers its home, secret store and desktop services into one options value.
 */
#include "tarnwell_app/plugins.hpp"

#include <array>

#include <cstdlib>

#include "engine_adapter/plugin.hpp"
#include "ov_media/media_channel.hpp"
#include "ov_native/desktop_services.hpp"
#include "ov_native/orvane_native.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/strings.hpp"
#include "platform/secrets/secrets.hpp"
#include "platform/channel/qt_plugins.hpp"

namespace tarnwell_app {

namespace {

constexpr std::array kPlugins = {
    PluginEntry{platform::channel::DirectoriesPlugin::kClassName, &platform::channel::DirectoriesPlugin::register_with},
    PluginEntry{platform::channel::PreferencesPlugin::kClassName, &platform::channel::PreferencesPlugin::register_with},
    PluginEntry{orvane_engine::kRegistrarKey,
                static_cast<void (*)(platform::channel::PluginRegistrar&)>(
                    &orvane_engine::OrvaneEnginePlugin::register_with)},
};

// Returned as shared_ptr<void>, which still destroys the object as its real type, so the window
// can keep unlike objects in one list.
std::shared_ptr<void> make_native(const platform::channel::Endpoint& messenger) {
    ov_native::NativeOptions options;
    const char* home = std::getenv("HOME");
    // A std::string must not be built from a null pointer, so an unset HOME becomes an empty path.
    options.home = home != nullptr ? home : "";
    options.secrets = platform::secrets::make_secret_service_store();
    auto settings = platform::desktop::default_settings(options.home);
    // Set before the settings are moved into the desktop object below.
    settings.process_language = platform::desktop::process_language();
    options.desktop = ov_native::desktop_services(std::make_shared<platform::desktop::LinuxDesktop>(std::move(settings)),
                                                  options.home);
    return ov_native::OrvaneNative::create(messenger, std::move(options));
}

std::shared_ptr<void> make_media(const platform::channel::Endpoint& messenger) {
    return ov_media::OrvaneMedia::create(messenger);
}

// The native channel comes before the media channel.
constexpr std::array kChannelObjects = {ChannelObjectFactory{&make_native}, ChannelObjectFactory{&make_media}};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const PluginEntry> generated_plugins() { return kPlugins; }

void RegisterGeneratedPlugins(platform::channel::PluginRegistry& registry, std::span<const PluginEntry> plugins) {
    // Registration follows the span's order; an empty span registers nothing.
    for (const auto& plugin : plugins) plugin.register_with(registry.registrar_for(plugin.key));
}

std::span<const ChannelObjectFactory> channel_objects() { return kChannelObjects; }

}  // namespace tarnwell_app
