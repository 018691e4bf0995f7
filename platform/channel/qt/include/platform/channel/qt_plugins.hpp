#pragma once
// The two platform plugins the user interface relies on: the standard
// folders (from QStandardPaths) and a key-value preferences store (in
// QSettings). Each registers under its class name.

#include <string_view>

#include "platform/channel/plugin_registry.hpp"

namespace platform::channel {

inline constexpr std::string_view kDirectoriesChannel = "tarnwell/directories";
inline constexpr std::string_view kPreferencesChannel = "tarnwell/preferences";

// Methods "applicationSupportDirectory", "applicationDocumentsDirectory",
// "applicationCacheDirectory", "temporaryDirectory", "downloadsDirectory":
// each answers the folder's absolute path, or null when there is none.
struct DirectoriesPlugin {
    static constexpr std::string_view kClassName = "DirectoriesPlugin";
    static void register_with(PluginRegistrar& registrar);
};

// "getAll" answers a map of every stored key; "set" with "key" and "value"
// stores any value; "remove" with "key" and "clear" forget. Stored values
// keep their kind.
struct PreferencesPlugin {
    static constexpr std::string_view kClassName = "PreferencesPlugin";
    static void register_with(PluginRegistrar& registrar);
};

}  // namespace platform::channel
