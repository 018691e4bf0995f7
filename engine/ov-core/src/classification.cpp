/*
 * Sorts a path into a location kind and a cleanup policy by matching it against fixed tables, and
 * builds the arguments that clear a tool's cache. classify_location honours a proof first, then
 * tries its rules from the specific to the general, asks location_kind about application data and
 * ends in the personal class. The tables are home-relative, so an absolute path outside home
 * matches none of them there. regenerable_location answers on its own from overlapping tables, so
 * a changed rule usually has to be changed in both functions.
 */
#include <algorithm>
#include <array>

#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/utf8.hpp"
#include "ov_core/policy.hpp"

namespace ov_core::policy {

namespace paths = ov_base::paths;

using models::Action;
using models::Tier;
using paths::Component;
using paths::ComponentKind;

namespace {

// Compared as whole texts, so a folder below one of these does not match. kRegenerableExact holds
// the same six paths; an entry added to only one table can make the two answers differ.
constexpr std::array<std::string_view, 6> kDeveloperTexts = {
    ".npm/_cacache",      ".gradle/caches",           "Library/Caches/uv",
    "Library/Caches/pip", "Library/Caches/CocoaPods", "Library/Caches/org.swift.swiftpm",
};

constexpr std::array<std::string_view, 5> kDerivedDataEndings = {
    "Build/Intermediates.noindex", "Index.noindex", "Index/DataStore", "Logs", "ModuleCache.noindex",
};

// The Docker and DaVinci Resolve entries also fall under kAppDataKindPrefixes; the other five get
// the guide action only through this table.
constexpr std::array<std::string_view, 7> kApplicationDataPrefixes = {
    "Library/Developer/CoreSimulator/Devices",
    "Library/Developer/Xcode/Archives",
    ".pub-cache",
    ".ollama/models",
    "Library/Caches/Adobe",
    "Library/Containers/com.docker.docker/Data",
    "Library/Application Support/Blackmagic Design/DaVinci Resolve",
};

// Pictures stands here and not among the personal prefixes, so classify_location gives it guide
// instead of trash.
constexpr std::array<std::string_view, 6> kAppDataKindPrefixes = {
    "Library/Application Support",
    "Library/Containers",
    "Library/Mail",
    "Library/Messages",
    "Library/Safari",
    "Pictures",
};

// Read by location_kind alone; classify_location reaches its personal class by default, not
// through this list.
constexpr std::array<std::string_view, 4> kPersonalPrefixes = {"Downloads", "Desktop", "Documents", "Movies"};

constexpr std::array<std::string_view, 6> kRegenerableExact = {
    ".gradle/caches",           ".npm/_cacache",
    "Library/Caches/pip",       "Library/Caches/uv",
    "Library/Caches/CocoaPods", "Library/Caches/org.swift.swiftpm",
};

struct ToolRow {
    std::string_view pattern;
    std::array<std::string_view, 6> names;
    // How many of the six slots are filled; a larger number would pass empty names on to the
    // caller.
    std::size_t count;
};

// Patterns are plain substrings of the whole path, and one path may match several rows. A leading
// or trailing slash narrows the match: "/.npm/" needs something below the folder.
constexpr std::array<ToolRow, 9> kToolRows = {{
    {"/Xcode/", {"Xcode", "xcodebuild", "clang", "swift", "swiftc", "swift-frontend"}, 6},
    {"org.swift.swiftpm", {"Xcode", "swift", "swiftc"}, 3},
    {"/.gradle/", {"java", "gradle", "GradleDaemon"}, 3},
    {"/.npm/", {"npm", "node"}, 2},
    {"/.pub-cache", {"dart", "flutter"}, 2},
    {"/pip", {"uv", "pip", "pip3", "python", "python3"}, 5},
    {"/uv", {"uv", "pip", "python", "python3"}, 4},
    {"CocoaPods", {"pod", "ruby"}, 2},
    {"/Homebrew", {"brew", "ruby"}, 2},
}};

// Handed out in this order, without the sorting that the table rows get.
constexpr std::array<std::string_view, 6> kFlutterToolNames = {"dart",  "flutter", "xcodebuild",
                                                               "clang", "swift",   "swiftc"};

// Relative table entries as components (they hold no "." or "..").
std::vector<Component> entry(std::string_view text) { return paths::components(text); }

template <std::size_t N>
bool starts_with_any(std::span<const Component> rel, const std::array<std::string_view, N>& prefixes) {
    // Whole components are compared, so ".pub-cache" covers ".pub-cache/hosted" but not
    // ".pub-cache-old".
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return paths::starts_with(rel, entry(p)); });
}

template <std::size_t N>
bool equals_any(std::span<const Component> rel, const std::array<std::string_view, N>& texts) {
    return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) {
        const auto e = entry(t);
        // A prefix of the same length is an equal path.
        return rel.size() == e.size() && paths::starts_with(rel, e);
    });
}

// A Homebrew download is named by a 64-digit lowercase hex digest, "--" and the file name.
bool homebrew_download_name(std::string_view name) {
    // 64 digits and two dashes make 66 bytes, so at least one byte of file name must follow. The
    // check also keeps the fixed indexes below in range.
    if (name.size() <= 66) return false;
    if (!std::all_of(name.begin(), name.begin() + 64, ov_base::is_lower_hex_digit)) return false;
    return name[64] == '-' && name[65] == '-';
}

enum class Named { Developer, FlutterComplete, FlutterIncomplete, ApplicationData, AppCaches, AppLeftovers, Personal };

// The one place that ties a class to its tier, action, category and regenerable flag. The
// recommended tier is given only together with trash and regenerable.
LocationPolicy named(Named which) {
    switch (which) {
        case Named::Developer: return policy(Tier::recommended, Action::trash, "Developer", true);
        case Named::FlutterComplete: return policy(Tier::recommended, Action::trash, "Flutter build output", true);
        case Named::FlutterIncomplete: return policy(Tier::review, Action::guide, "Flutter build output", false);
        case Named::ApplicationData: return policy(Tier::review, Action::guide, "Application data", false);
        case Named::AppCaches: return policy(Tier::recommended, Action::trash, "App caches", true);
        case Named::AppLeftovers: return policy(Tier::review, Action::trash, "App leftovers", true);
        case Named::Personal: break;
    }
    return policy(Tier::review, Action::trash, "Personal files", false);
}

}  // namespace

LocationPolicy policy(Tier tier, Action action, std::string category, bool regenerable) {
    return LocationPolicy{std::move(category), tier, action, regenerable};
}

// Home itself leaves no components to match and comes out Unclassified, as does a path outside
// home.
LocationKind location_kind(std::string_view path, std::string_view home) {
    const auto rel = paths::strip_prefix(path, home);
    if (!rel) return LocationKind::Unclassified;
    if (starts_with_any(*rel, kAppDataKindPrefixes)) return LocationKind::AppData;
    if (paths::starts_with(*rel, entry(".Trash"))) return LocationKind::Trash;
    if (starts_with_any(*rel, kPersonalPrefixes)) return LocationKind::Personal;
    return LocationKind::Unclassified;
}

LocationPolicy classify_location(std::string_view path, std::string_view home, bool owner_installed,
                                 const std::optional<GitGeneratedProof>& proof) {
    // A proof settles the class without a look at the path; one missing observation is enough to
    // turn trash into guide.
    if (proof) return named(proof->complete() ? Named::FlutterComplete : Named::FlutterIncomplete);

    const auto rel = paths::strip_prefix(path, home);
    // The text form: the home-relative remainder, or the whole path outside home.
    const std::string text = ov_base::lossy_utf8(rel ? std::string_view(paths::join_names(*rel)) : path);
    auto starts = [&](std::string_view p) { return text.starts_with(p); };

    constexpr std::string_view kDerivedData = "Library/Developer/Xcode/DerivedData/";
    // 36 is the length of the prefix with its final slash, so the DerivedData folder itself does
    // not match.
    if (text.size() >= 36 && starts(kDerivedData) &&
        std::any_of(kDerivedDataEndings.begin(), kDerivedDataEndings.end(),
                    [&](std::string_view e) { return text.ends_with(e); })) {
        return named(Named::Developer);
    }
    if (std::find(kDeveloperTexts.begin(), kDeveloperTexts.end(), text) != kDeveloperTexts.end())
        return named(Named::Developer);
    // Only downloads with a digest name become Developer; others fall through to the general cache
    // rule below.
    if (starts("Library/Caches/Homebrew/downloads/")) {
        const auto parts = paths::components(path);
        if (!parts.empty() && parts.back().kind == ComponentKind::Normal &&
            homebrew_download_name(ov_base::lossy_utf8(parts.back().name))) {
            return named(Named::Developer);
        }
    }

    // Must come before the cache rule: Library/Caches/Adobe would otherwise be offered for trash
    // as an ordinary cache.
    if (rel && starts_with_any(*rel, kApplicationDataPrefixes)) return named(Named::ApplicationData);
    if (location_kind(path, home) == LocationKind::AppData) return named(Named::ApplicationData);
    // The slash is part of the prefix, so Library/Caches itself drops to the personal class.
    // Whether the owner is installed changes tier and category, while the action stays trash.
    if (text.size() >= 15 && starts("Library/Caches/"))
        return named(owner_installed ? Named::AppCaches : Named::AppLeftovers);
    return named(Named::Personal);
}

bool regenerable_location(std::string_view path, std::string_view home) {
    const auto rel = paths::strip_prefix(path, home);
    if (!rel) return false;
    if (equals_any(*rel, kRegenerableExact)) return true;
    // Both ends must match, as in DerivedData/App/Index/DataStore; other content of DerivedData is
    // not regenerable.
    if (paths::starts_with(*rel, entry("Library/Developer/Xcode/DerivedData")) &&
        std::any_of(kDerivedDataEndings.begin(), kDerivedDataEndings.end(),
                    [&](std::string_view e) { return paths::ends_with(*rel, entry(e)); })) {
        return true;
    }
    const auto caches = entry("Library/Caches");
    // The cache root is refused before the prefix test below, which it would pass; only what lies
    // under it counts, Adobe excepted.
    if (rel->size() == caches.size() && paths::starts_with(*rel, caches)) return false;
    if (paths::starts_with(*rel, caches)) return !paths::starts_with(*rel, entry("Library/Caches/Adobe"));
    return false;
}

std::vector<std::string> active_tool_names(std::string_view path, bool generated) {
    if (generated) return {kFlutterToolNames.begin(), kFlutterToolNames.end()};
    // The patterns are ASCII, and replacing invalid UTF-8 neither makes nor
    // breaks an ASCII substring, so the raw bytes are searched.
    std::vector<std::string> names;
    for (const auto& row : kToolRows) {
        if (path.find(row.pattern) == std::string_view::npos) continue;
        names.insert(names.end(), row.names.begin(), row.names.begin() + static_cast<std::ptrdiff_t>(row.count));
    }
    // Rows share names, and unique drops only neighbours, so the sort must come first. A path with
    // "/uv" yields pip, python, python3, uv.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string_view text(ToolPathError error) {
    switch (error) {
        case ToolPathError::NotUtf8: return "Tool cache path is not valid UTF-8";
        case ToolPathError::NotAbsolute: return "Tool cache path is not a plain absolute path";
    }
    return "Tool cache path is not usable";
}

namespace {

// Drops trailing separators and "." components, as a component-wise reading does.
std::string_view trim_back(std::string_view p) {
    // Each pass can expose another ending: "/a/./" becomes "/a/.", then "/a/", then "/a". A lone
    // "/" is kept.
    for (;;) {
        if (p.size() > 1 && p.back() == '/') {
            p.remove_suffix(1);
        } else if (p.size() >= 2 && p.ends_with("/.")) {
            p.remove_suffix(1);
        } else {
            return p;
        }
    }
}

// The parent folder as a prefix of the very bytes given, or the path itself at the root.
std::string_view parent_bytes(std::string_view cache) {
    const auto trimmed = trim_back(cache);
    const auto slash = trimmed.rfind('/');
    if (trimmed == "/" || slash == std::string_view::npos) return cache;
    // A slash at index 0 is kept, so "/a" gives "/" and not an empty text. The second trim turns
    // the "/a/" left from "/a//b" into "/a".
    return trim_back(trimmed.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

std::expected<std::vector<std::string>, ToolPathError> arguments(ToolKind kind, std::string_view cache) {
    // The tool deletes what it is given: it must be given exactly the bytes that
    // were checked, never a lossy text form or a path it would resolve itself.
    if (!ov_base::valid_utf8(cache)) return std::unexpected(ToolPathError::NotUtf8);
    // Runs after the UTF-8 check, so a path that fails both is reported as NotUtf8.
    if (!valid_absolute_path(cache)) return std::unexpected(ToolPathError::NotAbsolute);
    const std::string c(cache);
    switch (kind) {
        case ToolKind::npm:
            // npm keeps its data in _cacache inside the folder named by --cache, so
            // "/u/.npm/_cacache" must be passed as "/u/.npm".
            return std::vector<std::string>{"cache", "clean", "--force", "--cache", std::string(parent_bytes(cache))};
        case ToolKind::pip:
            // The leading -I and -m are for the Python interpreter; --isolated makes pip ignore
            // its environment variables and user configuration.
            return std::vector<std::string>{"-I", "-m", "pip", "--isolated", "--cache-dir", c, "cache", "purge"};
        case ToolKind::uv: return std::vector<std::string>{"--cache-dir", c, "cache", "clean"};
    }
    // Reached only by a kind outside the enumeration, which gets no command line.
    return std::unexpected(ToolPathError::NotAbsolute);
}

}  // namespace ov_core::policy
