/*
 * Looks through a fixed table of folders under the home folder, then through caches, application
 * support data and startup entries, and reports candidates through ScanOperations::add with a tier
 * and an action. Some table rows are split into one finding per child or subfolder; if their
 * folder cannot be read, they fall back to one finding for the whole location. Rows with an owning
 * tool may then get a plan attached to the finding just added. The later stages compare folder
 * names with the installed applications. A failed add or cancellation check ends the scan and is
 * returned to the caller, while an unlistable folder is not an error. A restricted scan stops
 * after the caches stage.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <ov_base/utf8.hpp>
#include <platform/apps/apps.hpp>
#include <platform/fs/fs.hpp>

#include "applications.hpp"
#include "directory.hpp"
#include "ov_native/engine.hpp"
#include "scanners/operations.hpp"
#include <ov_base/paths.hpp>

namespace ov_native::scanners {
namespace {

namespace pfs = platform::fs;

// One table entry. The views point at string literals, which live as long as the program, so the
// table can be constexpr without owning any text.
struct Row {
    std::string_view path;  // relative to the home folder
    // Shown as it stands for a whole-folder finding, and used as the prefix when backups, logs or
    // models are split, as in "Application logs: name".
    std::string_view title;
    std::string_view category;
    // Shown to the user for this row, except where the Ollama and Homebrew branches put their own
    // constants in its place.
    std::string_view reason;
};

// The count must match the entries: too many fail to compile, while too few would leave rows with
// empty paths that the scan would still process. Several paths are repeated as literals or
// suffixes in the helpers and branches below, so changing one here means changing it there too;
// otherwise the row silently falls back to the general treatment.
constexpr std::array<Row, 18> kRows{{
    {"Library/Developer/Xcode/DerivedData", "Xcode build output", "Developer",
     "Generated build files that Xcode recreates. Quit Xcode first; the next build may be slower."},
    {"Library/Developer/Xcode/Archives", "Xcode archives", "Developer",
     "May be required to distribute releases or debug crash reports. Review each archive."},
    {"Library/Developer/CoreSimulator/Devices", "Simulator device data", "Developer",
     "May contain test apps and data. Manage devices in Xcode; blanket deletion is not supported."},
    {"Library/Caches/Homebrew", "Homebrew downloads", "Developer",
     "Downloaded packages can be fetched again. Review and stop package installations first."},
    {".gradle/caches", "Gradle dependency cache", "Developer",
     "Dependencies will be downloaded again. Stop builds and Gradle daemons before cleanup."},
    {".npm/_cacache", "npm package cache", "Developer",
     "Packages will be downloaded again. Stop installations before cleanup."},
    {".pub-cache", "Dart and Flutter packages", "Developer",
     "Includes global tools and package data. Review; do not remove while builds are active."},
    {"Library/Caches/uv", "uv package cache", "Developer",
     "Downloaded dependencies can be fetched again. Stop Python installations before cleaning."},
    {"Library/Caches/CocoaPods", "CocoaPods downloads", "Developer",
     "Downloaded pods can be fetched again. Stop pod installations before removal. Project Pods and configuration "
     "are preserved."},
    {"Library/Caches/pip", "Python package downloads", "Developer",
     "Packages will be downloaded again. Stop installations before cleanup."},
    {"Library/Caches/org.swift.swiftpm", "Swift package cache", "Developer",
     "Stop builds before removal; packages will be fetched again."},
    {"Library/Application Support/MobileSync/Backup", "iPhone and iPad backups", "Backups",
     "These may be your only device backups. Review devices and dates before removing."},
    {".ollama/models", "Ollama models", "AI models",
     "Downloaded models and manifests. Review individual models through Ollama rather than deleting this "
     "directory."},
    {".cache/huggingface/hub", "Hugging Face models", "AI models",
     "Downloaded models may take time or bandwidth to fetch again. Review each model."},
    {"Library/Containers/com.docker.docker/Data", "Docker storage", "Developer",
     "Contains containers and persistent volumes. Use Docker's storage controls; persistent data is protected."},
    {"Library/Caches/Adobe", "Adobe caches", "Creator caches",
     "May contain previews and working data. Use the application's cache controls after saving projects."},
    {"Library/Application Support/Blackmagic Design/DaVinci Resolve", "DaVinci Resolve data", "Creator caches",
     "Contains valuable projects and settings as well as supporting data. Review in Resolve."},
    {"Library/Logs", "Application logs", "Logs", "Review logs by application. Some are useful when diagnosing issues."},
}};

// Used for each manifest file. The finding's size covers the small manifest alone, so the text has
// to say where the bulk of the storage is.
constexpr const char* kOllamaManifestReason =
    "Model manifest. Shared blob storage is not attributed to one model; manage models through Ollama so shared "
    "layers are retained. Manifest size is not the model's total storage.";
// Used for the blobs folder, reported once because its layers may serve several models.
constexpr const char* kOllamaLayersReason =
    "Large shared model storage. Remove selected models through Ollama; raw layer deletion can break retained "
    "models.";
// Replaces the table's reason once a file name has passed homebrew_archive, which is the naming
// check this text refers to.
constexpr const char* kHomebrewReason =
    "Verified Homebrew download-cache naming and location. Stop package installations first. The archive can be "
    "downloaded again; installed packages are preserved.";
// Passed as the owner of the findings split out of DerivedData. The whole-folder fallback for that
// row passes no owner.
constexpr const char* kXcodeOwner = "com.apple.dt.Xcode";
// Parts of each project's folder in DerivedData that are offered one by one. Anything outside
// them, such as Build/Products, is not offered when the folder can be listed.
constexpr std::array<std::string_view, 4> kDerivedSubfolders{"Build/Intermediates.noindex", "Index.noindex",
                                                             "Index/DataStore", "Logs"};

// Goes with the "recommended" tier, so it is used only after cache_owner has named an owner.
constexpr const char* kOwnedCacheReason =
    "Application cache that the app rebuilds when needed. Quit the owning app before cleanup; some content may "
    "download again.";
// For cache names shaped like a bundle identifier that matched no installed application. The
// wording stays cautious because the lookup covers just the configured application folders.
constexpr const char* kUnownedIdentifierReason =
    "No owning app was confirmed in standard Applications folders. This is not proof of a removed app; portable, "
    "external or helper apps may still use it. Review in Finder before removing.";
// For cache names that are not shaped like a bundle identifier, where a failed owner lookup says
// even less.
constexpr const char* kUnownedNameReason =
    "This cache name does not reliably identify an app. It may contain downloaded images or other cached content. "
    "Review in Finder before removing.";
// Chosen when the lower-cased folder name is found among the installed names. The finding stays at
// "guide" even though an owner is known, since the folder may hold saved work.
constexpr const char* kSupportMatchReason =
    "The folder name matches an installed app's declared name. It may contain settings, databases and saved work; "
    "manage this data in the app. Removing the app is a separate reviewed operation.";
// Chosen when the name lookup finds nothing. The finding is put under "App leftovers", but it too
// gets the "guide" action and never "trash".
constexpr const char* kSupportLeftoverReason =
    "No owner was confirmed from installed bundle names. This may belong to an external, portable or shared "
    "application and may contain valuable saved work. Review in Finder; absence of an app is not proof of "
    "disposable residue.";

// Decides which rows get the "guide" action instead of "trash", and keeps them from being split
// into children. Three tests look for a part of the path and are case-sensitive: "docker" matches
// through com.docker.docker. A new row whose path contains one of these words, or ends in
// "Archives", becomes guide-only without further change.
bool guide_only(std::string_view path) {
    return path.find("CoreSimulator") != std::string_view::npos || path.find("docker") != std::string_view::npos ||
           path.find("Blackmagic") != std::string_view::npos || path == ".ollama/models" ||
           path == "Library/Caches/Adobe" || path == ".pub-cache" || path.ends_with("Archives");
}

// Rows that stay "recommended" even when no tool plan could be made. The npm, pip and uv paths
// appear here as well as in owning_tool, so a missing plan changes their action to "trash" but not
// their tier.
bool recommended_without_tool(std::string_view path) {
    return path == ".gradle/caches" || path == ".npm/_cacache" || path == "Library/Caches/pip" ||
           path == "Library/Caches/uv" || path == "Library/Caches/CocoaPods" ||
           path == "Library/Caches/org.swift.swiftpm";
}

// Gives the kind passed to make_tool_plan, or nothing for rows that no tool here cleans.
std::optional<std::string> owning_tool(std::string_view path) {
    if (path == ".npm/_cacache") return "npm";
    if (path == "Library/Caches/pip") return "pip";
    if (path == "Library/Caches/uv") return "uv";
    return std::nullopt;
}

// "^[a-f0-9]{64}--.+": 64 lower-case hexadecimal digits, two hyphens and a
// name whose first character ends no line. Checked by hand: the test runs
// once per archive and needs no regular-expression engine.
bool homebrew_archive(std::string_view name) {
    // 64 digits, two hyphens and at least one more character make 67. This check also makes every
    // fixed index below valid, including rest[0].
    if (name.size() < 67) return false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    if (name[64] != '-' || name[65] != '-') return false;
    const std::string_view rest = name.substr(66);
    // The two byte sequences are the UTF-8 forms of U+2028 and U+2029, the line and paragraph
    // separators. They take three bytes each, so they cannot be compared as one char like the
    // other two.
    return rest[0] != '\n' && rest[0] != '\r' && !rest.starts_with("\xE2\x80\xA8") && !rest.starts_with("\xE2\x80\xA9");
}

// The names directly in a folder; none when it cannot be listed.
std::optional<std::vector<std::string>> listing(const std::string& folder) {
    // A C path ends at the first NUL, so such a name would open a different, shorter path than the
    // one asked for.
    if (folder.find('\0') != std::string::npos) return std::nullopt;
    auto handle = pfs::open_directory_at(AT_FDCWD, folder);
    if (!handle) return std::nullopt;
    std::vector<std::string> names;
    // A failed read discards the names gathered so far, so callers never take a partial list for a
    // full one. An empty folder is different: it gives an empty vector inside the optional, which
    // still tests as true.
    if (!list_names(handle->get(), names)) return std::nullopt;
    return names;
}

// Cuts at the last dot: "com.example.agent.plist" gives "com.example.agent". A name without a dot,
// or whose last dot is its first character, comes back whole. The result is a view into the
// argument and must not outlive it.
std::string_view stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Case-sensitive, and the extension is given without its dot. A name such as ".plist" has no
// extension here, in step with stem.
bool has_extension(std::string_view name, std::string_view extension) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == extension;
}

}  // namespace

// Runs the table first, then the application stages. An absent allowed set means a full scan. A
// present but empty one admits nothing, because no root can contain a location. Findings are
// reported through ops, while the findings map is just read here, to locate an entry that add has
// recorded.
Result<void> scan_known_locations(ScanOperations& ops, const EngineSettings& settings,
                                  const std::optional<TextSet>& inspected_root_children,
                                  const std::map<std::string, OVFinding>& findings, const std::string& job,
                                  const std::optional<TextSet>& allowed) {
    std::optional<TextSet> allowed_roots;
    if (allowed) {
        allowed_roots.emplace();
        // Roots are put in standard form so that the containment tests and the exact lookups of
        // the caches folder below compare like with like.
        for (const auto& root : *allowed) allowed_roots->insert(ov_base::paths::standardize(root));
    }
    const std::string caches = ov_base::paths::join_from_root(settings.home, "Library/Caches");
    // Tells whether a table location falls within the scan's scope. If Library/Caches itself is a
    // root and a set of inspected children was given, a location below it must also lie inside one
    // of those children: with just Library/Caches/pip inspected, the pip row passes and the uv row
    // does not.
    auto admitted = [&](const std::string& location) {
        if (!allowed_roots) return true;
        if (!std::any_of(allowed_roots->begin(), allowed_roots->end(),
                         [&](const std::string& root) { return ov_base::paths::inside(location, root); }))
            return false;
        // The size test comes first so that the index in the next line is in range. The slash test
        // keeps a sibling such as Library/CachesOld from counting as part of Library/Caches.
        if (!inspected_root_children || !allowed_roots->contains(caches) || location.size() <= caches.size() ||
            !location.starts_with(caches) || location[caches.size()] != '/')
            return true;
        return std::any_of(inspected_root_children->begin(), inspected_root_children->end(),
                           [&](const std::string& child) { return ov_base::paths::inside(location, child); });
    };

    for (const Row& row : kRows) {
        // Checked once per row, so a cancelled job stops before the next location is examined.
        if (auto checked = ops.check_cancellation(job); !checked) return checked;
        const std::string location = ov_base::paths::join_from_root(settings.home, row.path);
        if (!admitted(location)) continue;
        const std::string title(row.title);
        const std::string category(row.category);
        const std::string reason(row.reason);

        if (row.path == ".ollama/models") {
            const std::string manifests = ov_base::paths::join_from_root(location, "manifests");
            const auto status = pfs::status_at(AT_FDCWD, manifests);
            // Without a manifests folder the row drops through to the general code below and is
            // reported as one guide-only finding for the whole models folder.
            if (status && S_ISDIR(status->mode)) {
                std::vector<std::string> files;
                // The paths are gathered before any of them is added, so the walk is finished when
                // add starts to work on the files. Each title then drops the manifests path and
                // its slash, leaving the part that tells models apart.
                Enumerator entries(manifests, {.skip_hidden = true}, [](std::string_view, int) { return true; });
                while (auto entry = entries.next())
                    if (S_ISREG(entry->status.mode)) files.emplace_back(entry->path);
                for (const auto& file : files)
                    if (auto added = ops.add(file, "Ollama model: " + file.substr(manifests.size() + 1), category,
                                             kOllamaManifestReason, "review", std::nullopt, "guide", job);
                        !added)
                        return added;
                // Added even when no manifest was found, since the layers can take up space
                // without one.
                if (auto added =
                        ops.add(ov_base::paths::join_from_root(location, "blobs"), "Ollama shared model layers",
                                category, kOllamaLayersReason, "review", std::nullopt, "guide", job);
                    !added)
                    return added;
                // Skips the general code, which would otherwise add the models folder a second
                // time as a whole.
                continue;
            }
        }
        if (row.path == "Library/Caches/Homebrew") {
            const std::string downloads = ov_base::paths::join_from_root(location, "downloads");
            // When downloads can be listed, just the names that pass the archive test are offered,
            // and the row ends here even if none did. When it cannot, the row goes on to the
            // general code as a "review" finding for the whole Homebrew folder.
            if (auto names = listing(downloads)) {
                for (const auto& name : *names) {
                    if (!homebrew_archive(name)) continue;
                    // Position 66 is the first character after the 64 digits and two hyphens, so
                    // the title shows the package name without its hash.
                    if (auto added = ops.add(ov_base::paths::join_from_root(downloads, name),
                                             "Homebrew download: " + name.substr(66), category, kHomebrewReason,
                                             "recommended", std::nullopt, "trash", job);
                        !added)
                        return added;
                }
                continue;
            }
        }
        if (row.path.ends_with("DerivedData")) {
            if (auto names = listing(location)) {
                for (const auto& name : *names) {
                    const std::string entry = ov_base::paths::join_from_root(location, name);
                    // Offered whole, because it is not a project folder and does not have the
                    // subfolders listed above.
                    if (name == "ModuleCache.noindex") {
                        if (auto added = ops.add(entry, "Xcode module cache", category, reason, "recommended",
                                                 kXcodeOwner, "trash", job);
                            !added)
                            return added;
                        continue;
                    }
                    // The paths are built without looking whether they exist, so add is also
                    // called for subfolders that a project may not have.
                    for (const auto sub : kDerivedSubfolders)
                        if (auto added = ops.add(ov_base::paths::join_from_root(entry, sub),
                                                 name + ": " + std::string(ov_base::paths::display_name(sub)), category,
                                                 reason, "recommended", kXcodeOwner, "trash", job);
                            !added)
                            return added;
                }
                continue;
            }
        }
        const bool guide = guide_only(row.path);
        // Backups, logs and Hugging Face models are offered child by child, so that the user can
        // decide on each. All of them stay at "review". An empty folder yields no finding, and an
        // unlistable one goes on as a single finding.
        if (!guide && (row.path.ends_with("Backup") || row.path.ends_with("Logs") || row.path.ends_with("/hub"))) {
            if (auto names = listing(location)) {
                for (const auto& name : *names)
                    if (auto added = ops.add(ov_base::paths::join_from_root(location, name), title + ": " + name,
                                             category, reason, "review", std::nullopt, "trash", job);
                        !added)
                        return added;
                continue;
            }
        }

        const auto tool = owning_tool(row.path);
        // A plan is asked for only when the path has an owning tool. An empty plan is normal and
        // leaves the row to the ordinary actions.
        const auto plan = tool ? ops.make_tool_plan(*tool, location) : std::nullopt;
        // The tier and the action are chosen separately. For pip, a plan gives "recommended" and
        // "tool", and no plan gives "recommended" and "trash". The .pub-cache row gives "review"
        // and "guide". An unlistable Homebrew folder gives "review" and "trash".
        const char* tier = plan || recommended_without_tool(row.path) ? "recommended" : "review";
        const char* action = guide ? "guide" : plan ? "tool" : "trash";
        if (auto added = ops.add(location, title, category, reason, tier, std::nullopt, action, job); !added)
            return added;
        if (!plan) continue;
        // The map is keyed by id, not by path, so the finding that add has just recorded must be
        // searched for by its location. This has to come after the add call.
        for (const auto& [id, finding] : findings) {
            if (ov_base::paths::standardize(finding.url) != location) continue;
            const auto found_tier = finding.json.find("tier");
            // A plan is attached only to a finding that has a snapshot and is not marked
            // "unreadable". A missing tier counts as readable.
            if (finding.snapshot && !(found_tier != finding.json.end() && *found_tier == "unreadable")) {
                const OVFinding copy = finding;  // attach_tool stores over it
                ops.attach_tool(*plan, copy);
            }
            // Stops at the first matching path whether or not a plan was attached, so the loop
            // does not go on over a map that attach_tool may have changed.
            break;
        }
    }

    // The application stages.
    const InstalledApplications installed = installed_applications(settings.application_folders);
    // A restricted scan gets this stage only if Library/Caches itself is one of its roots. A root
    // above it or a single folder within it is not enough.
    if (!allowed_roots || allowed_roots->contains(caches)) {
        if (auto names = listing(caches)) {
            for (const auto& name : *names) {
                const std::string entry = ov_base::paths::join_from_root(caches, name);
                // An exact match is needed here, unlike in admitted, because the entries are
                // themselves direct children of the caches folder.
                if (inspected_root_children && !inspected_root_children->contains(entry)) continue;
                if (auto checked = ops.check_cancellation(job); !checked) return checked;
                // The system's caches and our own are never offered.
                if (name.starts_with("com.apple.") || lower_case(name).find("orvane") != std::string::npos) continue;
                // A confirmed owner is what separates "recommended" from "review" here. Both cases
                // use "trash", but an unowned cache is reported without an owner and under "Other
                // caches".
                if (const auto owner = OVMacEngine::cache_owner(name, installed.identifiers)) {
                    if (auto added = ops.add(entry, name + " cache", "App caches", kOwnedCacheReason, "recommended",
                                             owner, "trash", job);
                        !added)
                        return added;
                } else if (auto added =
                               ops.add(entry, name + " \u2014 unverified cache", "Other caches",
                                       OVMacEngine::looks_like_bundle_identifier(name) ? kUnownedIdentifierReason
                                                                                       : kUnownedNameReason,
                                       "review", std::nullopt, "trash", job);
                           !added) {
                    return added;
                }
            }
        }
    }
    // Application support and startup entries belong to a full scan only, so a restricted one ends
    // here with success.
    if (allowed_roots) return {};

    const std::string support = ov_base::paths::join_from_root(settings.home, "Library/Application Support");
    if (auto names = listing(support)) {
        for (const auto& name : *names) {
            // A folder named exactly after an installed identifier clearly has an owner and is
            // left out. What remains is looked up by its lower-cased name.
            if (name.starts_with("com.apple.") || installed.identifiers.contains(name)) continue;
            const auto match = installed.by_name.find(lower_case(name));
            const bool matched = match != installed.by_name.end();
            // A match on "Foo" gives "Foo saved application data". Without a match,
            // "com.example.tool" gives "Possible com.example.tool saved data" and "Bar" gives "Bar
            // application support".
            const std::string title = matched                    ? name + " saved application data"
                                      : name.starts_with("com.") ? "Possible " + name + " saved data"
                                                                 : name + " application support";
            if (auto added =
                    ops.add(ov_base::paths::join_from_root(support, name), title,
                            matched ? "Application data" : "App leftovers",
                            matched ? kSupportMatchReason : kSupportLeftoverReason, "review",
                            matched ? std::optional<std::string>(match->second.first) : std::nullopt, "guide", job);
                !added)
                return added;
        }
    }

    const std::string agents = ov_base::paths::join_from_root(settings.home, "Library/LaunchAgents");
    if (auto names = listing(agents)) {
        for (const auto& name : *names) {
            if (!has_extension(name, "plist")) continue;
            if (auto checked = ops.check_cancellation(job); !checked) return checked;
            const std::string entry = ov_base::paths::join_from_root(agents, name);
            auto startup = platform::apps::read_startup_entry(entry);
            // An entry that cannot be read is skipped, as nothing can be said about its program.
            if (!startup) continue;
            std::string program;
            // The program key wins over the first program argument. An entry with neither, or with
            // an empty argument list, names no executable and is skipped.
            if (startup->program)
                program = *startup->program;
            else if (startup->program_arguments && !startup->program_arguments->empty())
                program = startup->program_arguments->front();
            else
                continue;
            // Texts that are not UTF-8 could not reach the user without loss.
            if (!program.starts_with('/') || !ov_base::valid_utf8(program)) continue;
            // The lookup follows symbolic links, so a link whose target is gone counts as missing.
            // A program that is found makes the entry healthy, and it is not reported.
            if (program.find('\0') != std::string::npos || pfs::status_following(AT_FDCWD, program)) continue;
            // The file name without its extension stands in when the label is absent or is not
            // valid UTF-8.
            const std::string label =
                startup->label && ov_base::valid_utf8(*startup->label) ? *startup->label : std::string(stem(name));
            // The finding is for the plist and not the missing program. It is guide-only, because
            // the job may still be loaded.
            if (auto added =
                    ops.add(entry, "Broken startup entry: " + label, "Startup items",
                            "This user startup entry points to a missing executable: " + program +
                                ". A job may still be loaded or awaiting app repair. Review Login Items or the "
                                "owning uninstaller; space savings are usually small.",
                            "review", std::nullopt, "guide", job);
                !added)
                return added;
        }
    }
    return {};
}

}  // namespace ov_native::scanners
