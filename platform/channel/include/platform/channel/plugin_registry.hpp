#pragma once
// The plugin registry of the application: one registrar per key, each
// handing its plugin the native endpoint and keeping the plugin objects it
// is given alive for as long as the registry lives.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel/messenger.hpp"

namespace platform::channel {

class PluginRegistrar {
public:
    PluginRegistrar(Endpoint messenger, std::string key) : messenger_(std::move(messenger)), key_(std::move(key)) {}
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    const Endpoint& messenger() const noexcept { return messenger_; }
    const std::string& key() const noexcept { return key_; }
    // Holds the plugin (the delegate of the channels it serves).
    void add_plugin(std::shared_ptr<void> plugin);
    std::size_t plugin_count() const;

private:
    Endpoint messenger_;
    std::string key_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<void>> plugins_;
};

class PluginRegistry {
public:
    explicit PluginRegistry(Endpoint messenger) : messenger_(std::move(messenger)) {}
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;
    virtual ~PluginRegistry() = default;

    // The registrar of `key`, made on the first request; the same one later.
    virtual PluginRegistrar& registrar_for(std::string_view key);
    // Keys in the order they were first asked for.
    std::vector<std::string> keys() const;
    const Endpoint& messenger() const noexcept { return messenger_; }

private:
    Endpoint messenger_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace platform::channel
