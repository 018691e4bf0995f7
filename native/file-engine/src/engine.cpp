/*
 * Sets up the engine's default settings and lists the folders it may ask access to. The settings
 * start from a standardized home folder, from which the history, cloud and application folders are
 * derived, and they hold callables for trashing, measuring memory and running commands. The list
 * comes from a fixed table whose relative paths are resolved against that same home folder on each
 * request. Starting an access preparation wipes what an earlier one had verified.
 */
#include "ov_native/engine.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>
#include <platform/system/bundle.hpp>

#include <ov_base/paths.hpp>

#include "moves.hpp"

namespace ov_native {
namespace {

// The views point at string literals in the table, so they stay valid for the whole run;
// location() copies them into owned strings.
struct CatalogueRow {
    std::string_view id;
    std::string_view title;
    std::string_view path;  // relative to the home folder unless it begins with "/"
    std::string_view kind;
    bool advanced;
};

// The order is the order callers receive, and kTrashRow addresses one row by its position. The
// array size is spelled out, so adding or removing a row means changing it too.
constexpr std::array<CatalogueRow, 28> kCatalogue{{
    {"caches", "App & package caches", "Library/Caches", "known", false},
    {"xcode", "Xcode build output & archives", "Library/Developer/Xcode", "known", false},
    {"simulators", "Simulator data", "Library/Developer/CoreSimulator/Devices", "known", false},
    {"gradle", "Gradle cache", ".gradle/caches", "known", false},
    {"npm", "npm cache", ".npm/_cacache", "known", false},
    {"pub", "Dart & Flutter packages", ".pub-cache", "known", false},
    {"ollama", "Ollama models", ".ollama/models", "known", false},
    {"huggingface", "Hugging Face models", ".cache/huggingface/hub", "known", false},
    {"logs", "Application logs", "Library/Logs", "known", false},
    {"projects-desktop", "Projects on Desktop", "Desktop/code", "projects", false},
    {"projects-code", "Projects in code", "code", "projects", false},
    {"projects-development", "Projects in Development", "Development", "projects", false},
    {"projects-developer", "Projects in Developer", "Developer", "projects", false},
    {"projects-projects", "Projects in Projects", "Projects", "projects", false},
    {"downloads", "Downloads", "Downloads", "personal", false},
    {"desktop", "Desktop", "Desktop", "personal", false},
    {"documents", "Documents", "Documents", "personal", false},
    {"movies", "Movies", "Movies", "personal", false},
    {"trash", "Trash verification & restore", ".Trash", "recovery", false},
    {"backups", "iPhone & iPad backups", "Library/Application Support/MobileSync/Backup", "analysis", true},
    {"appdata", "Saved application data", "Library/Application Support", "analysis", true},
    {"containers", "App containers", "Library/Containers", "analysis", true},
    {"mail", "Mail storage", "Library/Mail", "analysis", true},
    {"messages", "Messages storage", "Library/Messages", "analysis", true},
    {"safari", "Safari data", "Library/Safari", "analysis", true},
    {"pictures", "Pictures & photo libraries", "Pictures", "analysis", true},
    {"system-caches", "Shared system caches", "/Library/Caches", "analysis", true},
    {"system-logs", "Shared system logs", "/Library/Logs", "analysis", true},
}};

// Counted from zero, this is the "trash" row. Inserting or removing a row above it means changing
// this number, or a chosen folder would be paired with the wrong location.
constexpr std::size_t kTrashRow = 18;

// With home "/Users/a", "Downloads" is taken below that folder, while "/Library/Logs" stays as it
// is, which lets the table hold shared system folders too.
std::string resolve(const std::string& home, std::string_view literal) {
    return literal.starts_with('/') ? std::string(literal) : ov_base::paths::join_from_root(home, literal);
}

OVAccessLocation location(const CatalogueRow& row, const std::string& home) {
    return {std::string(row.id), std::string(row.title), resolve(home, row.path), std::string(row.kind), row.advanced};
}

// Inside the application bundle the helper is in Contents/Helpers; a program
// built outside one finds it beside itself.
std::optional<std::string> default_worker_executable() {
    auto program = platform::system::running_program();
    // Without the program's own path there is no place to derive the helper from, so the setting
    // stays empty.
    if (!program) return std::nullopt;
    return platform::system::helper_path_of(*program, "tarnwell-scan-worker");
}

// The defaults that follow from the home folder, the program's place and the
// platform layers.
EngineSettings default_settings(std::string_view home_argument, std::optional<std::string> history_argument,
                                TrashOperation trash_argument) {
    EngineSettings settings;
    // Must come first: the folders below, the default trash operation and the accounting root are
    // all built from this value.
    settings.home = ov_base::paths::standardize(home_argument);
    settings.history_directory =
        history_argument ? std::move(*history_argument)
                         : ov_base::paths::join_from_root(settings.home, "Library/Application Support/Orvane/History");
    settings.history_path = settings.history_directory;
    settings.mobile_documents_path = ov_base::paths::join_from_root(settings.home, "Library/Mobile Documents");
    settings.cloud_storage_path = ov_base::paths::join_from_root(settings.home, "Library/CloudStorage");
    // An empty function means the caller gave none, and the default working on this home folder
    // takes its place.
    if (trash_argument)
        settings.trash_operation = std::move(trash_argument);
    else
        settings.trash_operation = DefaultTrash{settings.home};
    settings.accounting_root = settings.home;
    settings.worker_executable = default_worker_executable();
    settings.resident_memory = []() -> std::optional<std::uint64_t> {
        auto bytes = platform::process::resident_bytes();
        // A failed measurement becomes an empty value; the error itself is dropped.
        return bytes ? std::optional<std::uint64_t>(*bytes) : std::nullopt;
    };
    // Narrows run_command() to the three things a caller may vary; the deadline, the grace and the
    // output file's place keep the defaults of CommandOptions.
    settings.command_runner = [](const std::string& executable, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
        CommandOptions options;
        options.environment = environment;
        return run_command(executable, arguments, options);
    };
    settings.application_folders = {"/Applications", settings.home + "/Applications", "/System/Applications"};
    return settings;
}

}  // namespace

OVMacEngine::OVMacEngine(std::string_view home_argument, std::optional<std::string> history_argument,
                         TrashOperation trash_argument)
    : settings(default_settings(home_argument, std::move(history_argument), std::move(trash_argument))) {}

OVMacEngine::~OVMacEngine() = default;

// Everything verified so far is forgotten together with the token and the prepared locations, so a
// new preparation cannot be mixed with results of the last one. A new field that holds verified
// access belongs in this list as well.
void OVMacEngine::begin_access_preparation() {
    access_state.verified_access.clear();
    access_state.verified_storage.clear();
    access_state.verified_children.clear();
    access_state.prepared_token.reset();
    access_state.prepared_locations.clear();
    access_state.verify_recovery_access = false;
    // The roots may not exist yet; where they do, they are emptied in place and the object itself
    // is kept.
    if (access_state.recovery_roots) access_state.recovery_roots->clear();
    access_state.verified_recovery_paths.clear();
}

// Without a root the answer is the whole table in order. With one it is exactly two entries, the
// chosen folder and the trash.
std::vector<OVAccessLocation> OVMacEngine::access_locations(const std::optional<std::string>& root) const {
    std::vector<OVAccessLocation> out;
    if (!root) {
        out.reserve(kCatalogue.size());
        for (const auto& row : kCatalogue) out.push_back(location(row, settings.home));
        return out;
    }
    // A relative root would need the current folder; it is taken under the home folder.
    std::string path = ov_base::paths::standardize(
        root->starts_with('/') ? *root : ov_base::paths::join_from_root(settings.home, *root));
    bool analysis = false;
    // Only advanced rows count. Under home "/Users/a", a root of "/Users/a/Library/Mail/x" lies in
    // the mail row and becomes "analysis", while "/Users/a/Downloads/x" stays "selected" because
    // the downloads row is not advanced.
    for (const auto& row : kCatalogue)
        if (row.advanced && ov_base::paths::inside(path, resolve(settings.home, row.path))) {
            analysis = true;
            break;
        }
    // The kind carries the result of the search above; the advanced flag stays false even for an
    // "analysis" folder.
    out.push_back({"selected", "Selected folder", std::move(path), analysis ? "analysis" : "selected", false});
    // The trash goes along with any chosen folder, since its row covers verification and restore.
    out.push_back(location(kCatalogue[kTrashRow], settings.home));
    return out;
}

}  // namespace ov_native
