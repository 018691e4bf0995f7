/*
 * Installs one handler per channel on the registrar's native endpoint; each compares the method
 * name with those it knows, answers through its responder and ends in not implemented. Folders are
 * looked up anew on each call. Preferences go through a QSettings made for each call, so the
 * application's organization and name must be set by then; to_json writes the stored text and
 * from_json reads it back.
 */
#include "platform/channel/qt_plugins.hpp"

#include <QSettings>
#include <QStandardPaths>
#include <QString>

#include "platform/channel/channels.hpp"
#include "platform/channel/value_json.hpp"

#include <nlohmann/json.hpp>

namespace platform::channel {

namespace {

// Qt gives an empty path when it cannot determine the location, which becomes null here. A path
// that is given need not exist yet.
Value folder(QStandardPaths::StandardLocation location) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty()) return {};
    return Value(path.toStdString());
}

// Null when the arguments are no map, have no "key", or hold one that is not text. The pointer
// leads into the call's arguments and lasts no longer than they do.
const std::string* key_of(const MethodCall& call) {
    const auto* arguments = call.arguments.get_map();
    const auto* key = arguments ? arguments->find("key") : nullptr;
    return key ? key->get_string() : nullptr;
}

}  // namespace

void DirectoriesPlugin::register_with(PluginRegistrar& registrar) {
    MethodChannel(registrar.messenger(), std::string(kDirectoriesChannel))
        .set_handler([](const MethodCall& call, Responder result) {
            const std::pair<std::string_view, QStandardPaths::StandardLocation> folders[] = {
                {"applicationSupportDirectory", QStandardPaths::AppDataLocation},
                {"applicationDocumentsDirectory", QStandardPaths::DocumentsLocation},
                {"applicationCacheDirectory", QStandardPaths::CacheLocation},
                {"temporaryDirectory", QStandardPaths::TempLocation},
                {"downloadsDirectory", QStandardPaths::DownloadLocation},
            };
            for (const auto& [method, location] : folders) {
                if (call.method == method) return result.success(folder(location));
            }
            result.not_implemented();
        });
}

// Values are kept as JSON text so that a boolean stays a boolean and a
// number a number across a restart.
void PreferencesPlugin::register_with(PluginRegistrar& registrar) {
    MethodChannel(registrar.messenger(), std::string(kPreferencesChannel))
        .set_handler([](const MethodCall& call, Responder result) {
            QSettings settings;
            if (call.method == "getAll") {
                Map all;
                for (const auto& key : settings.allKeys()) {
                    const auto text = settings.value(key).toString().toStdString();
                    // With exceptions off, bad text gives a discarded value, and that entry is
                    // skipped instead of failing the whole answer: a stored "de" with its quotes
                    // parses, a bare de does not.
                    const auto json = nlohmann::json::parse(text, nullptr, false);
                    if (json.is_discarded()) continue;
                    all.set(key.toStdString(), from_json(json));
                }
                return result.success(std::move(all));
            }
            if (call.method == "clear") {
                settings.clear();
                return result.success(true);
            }
            const auto* key = key_of(call);
            // Both methods dereference the key below. An empty one must not get through either:
            // QSettings takes removing "" as removing everything in the current group. Other
            // methods pass on to not implemented, with or without a key.
            if ((call.method == "set" || call.method == "remove") && (!key || key->empty())) {
                return result.error("invalid_key", "A preference needs a key.");
            }
            if (call.method == "remove") {
                settings.remove(QString::fromStdString(*key));
                return result.success(true);
            }
            if (call.method == "set") {
                // The arguments are a map here, since the key was found in them. A missing "value"
                // is stored as JSON null, so the key exists afterwards; a map with a key that is
                // not text fails before anything is written.
                const auto* value = call.arguments.get_map()->find("value");
                auto json = value ? to_json(*value) : std::expected<nlohmann::json, std::string>(nullptr);
                if (!json) return result.error("invalid_value", json.error());
                settings.setValue(QString::fromStdString(*key), QString::fromStdString(json->dump()));
                return result.success(true);
            }
            result.not_implemented();
        });
}

}  // namespace platform::channel
