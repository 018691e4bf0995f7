/*
 * Reduces candidate application identifiers to those an installed application itself declares.
 * observe sorts the candidates, drops duplicates and malformed ones, asks the lookup for a
 * location, and then reads the identifier back from that location. The lookup's answer is
 * therefore only a hint, and a wrong one drops the candidate. workspace_lookup makes such a lookup
 * over a list of folders, with an index built on first use.
 */
#include "engine_adapter/installed_owners.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/apps/apps.hpp"

namespace orvane_engine::OVInstalledOwners {
namespace {

constexpr std::size_t kIdentifierLimit = 255;

bool piece_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Two or more dot-separated pieces, none empty, of letters, digits, "-", "_".
bool well_formed(const std::string& identifier) {
    if (identifier.size() > kIdentifierLimit) return false;
    std::size_t pieces = 1;
    std::size_t length = 0;
    for (const unsigned char c : identifier) {
        if (c == '.') {
            if (length == 0) return false;
            ++pieces;
            length = 0;
        } else if (!piece_byte(c)) {
            return false;
        } else {
            ++length;
        }
    }
    // The last piece has no dot after it to trigger the empty check, so it is tested here:
    // "com.example." fails on length 0, and "example" fails with one piece.
    return pieces >= 2 && length > 0;
}

// The lower-cased extension of the last path component, trailing slashes aside.
bool names_an_app(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // The difference counts the dot and three letters: "Notes.app" has size 9 and its dot at 5,
    // giving 4.
    if (dot == std::string::npos || name.size() - dot != 4) return false;
    std::string extension = name.substr(dot + 1);
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return extension == "app";
}

}  // namespace

Lookup workspace_lookup(std::vector<std::string> folders) {
    struct Index {
        std::once_flag built;
        std::vector<std::string> folders;
        std::map<std::string, std::string, std::less<>> locations;
    };
    // Copies of the returned lookup share this index. It is not refreshed, so an application
    // installed after the first call is found only through a new lookup.
    auto index = std::make_shared<Index>();
    index->folders = std::move(folders);
    return [index](const std::string& identifier) -> std::optional<std::string> {
        // Threads that arrive during the first build wait for it, and after that the map is only
        // read.
        std::call_once(index->built, [&] { index->locations = platform::apps::application_locations(index->folders); });
        const auto found = index->locations.find(identifier);
        if (found == index->locations.end()) return std::nullopt;
        return found->second;
    };
}

std::optional<std::string> verifiedIdentifier(const std::string& location) {
    return platform::apps::verified_identifier(location);
}

std::vector<std::string> observe(const std::vector<std::string>& candidates, const Lookup& lookup) {
    // Only ASCII identifiers can pass, so byte order is code-point order and
    // no two spellings of one text are canonically equal.
    std::vector<std::string> sorted = candidates;
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::string> kept;
    for (const auto& candidate : sorted) {
        if (!well_formed(candidate)) continue;
        // Without a lookup no candidate has a location, so the result is empty.
        const auto location = lookup ? lookup(candidate) : std::nullopt;
        if (!location || !location->starts_with('/') || !names_an_app(*location)) continue;
        const auto declared = verifiedIdentifier(*location);
        if (declared && *declared == candidate) kept.push_back(candidate);
    }
    return kept;
}

}  // namespace orvane_engine::OVInstalledOwners
