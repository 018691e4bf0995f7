/*
 * Keeps one registrar for each key and the plugins added to it, with a mutex around each list.
 */
#include "platform/channel/plugin_registry.hpp"

namespace platform::channel {

void PluginRegistrar::add_plugin(std::shared_ptr<void> plugin) {
    std::lock_guard guard(mutex_);
    plugins_.push_back(std::move(plugin));
}

std::size_t PluginRegistrar::plugin_count() const {
    std::lock_guard guard(mutex_);
    return plugins_.size();
}

// Search and insertion share one lock, so two threads asking for a new key get the same registrar.
// Each is allocated separately, so the returned reference stays good when the list grows.
PluginRegistrar& PluginRegistry::registrar_for(std::string_view key) {
    std::lock_guard guard(mutex_);
    for (const auto& registrar : registrars_) {
        if (registrar->key() == key) return *registrar;
    }
    return *registrars_.emplace_back(std::make_unique<PluginRegistrar>(messenger_, std::string(key)));
}

std::vector<std::string> PluginRegistry::keys() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> keys;
    for (const auto& registrar : registrars_) keys.push_back(registrar->key());
    return keys;
}

}  // namespace platform::channel
