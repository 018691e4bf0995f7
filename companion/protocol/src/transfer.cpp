/*
 * Checks a photo's metadata and returns a reduced copy of it. The input's depth and size are
 * bounded first; then the keys on a fixed list are copied and the rules are applied to the copies,
 * with the resource entries filtered by a shorter list. A broken rule throws a CompanionException
 * with the code "metadata", so a caller gets a complete result or none.
 */
#include "companion_protocol/transfer.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "companion_protocol/shared.hpp"
#include "companion_protocol/wire.hpp"

namespace orvane::companion {

using nlohmann::json;
using wire::integer;
using wire::member;
using wire::text;

namespace {

[[noreturn]] void refuse(const char* code, const char* message) { throw CompanionException(code, message); }

bool is_basename(const json& value) {
    const std::string* t = text(value);
    if (t == nullptr) return false;
    // Measured in UTF-16 units: 128 characters of two units each make 256 and are refused. The
    // lower bound is needed because plain_name accepts an empty name.
    const std::size_t length = utf16_length(*t);
    return length >= 1 && length <= 255 && plain_name(*t);
}

}  // namespace

namespace {
// A scalar counts 0, an empty array 1 and {"a":[1]} 2. The limit bounds the recursion, so a result
// above it means "too deep", not the true depth: [[[]]] with limit 1 gives 2, though it has 3
// levels.
template <class J>
std::size_t levels_of(const J& value, std::size_t limit) {
    if (!value.is_array() && !value.is_object()) return 0;
    if (limit == 0) return 1;
    std::size_t deepest = 0;
    for (const auto& element : value) {
        deepest = std::max(deepest, levels_of(element, limit - 1));
        if (deepest >= limit) break;
    }
    return deepest + 1;
}
}  // namespace

std::size_t nesting_levels(const nlohmann::json& value, std::size_t limit) { return levels_of(value, limit); }
std::size_t nesting_levels(const nlohmann::ordered_json& value, std::size_t limit) { return levels_of(value, limit); }

bool plain_name(std::string_view name) noexcept {
    // The explicit length 3 keeps the zero byte in the set; without it the view would end before
    // that byte.
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

json photo_metadata(const json& value) {
    if (value.is_null()) return json::object();
    // Depth is tested before dump, which itself recurses into the value. The size covers the whole
    // input, including keys that are dropped later.
    if (!value.is_object() || nesting_levels(value, kMaxMetadataNesting) > kMaxMetadataNesting ||
        value.dump().size() > kMaxMetadataBytes)
        refuse("metadata", "Invalid or oversized photo metadata.");
    static const char* const kept_keys[] = {"assetId",   "creationDate", "favorite",  "hidden",        "livePhoto",
                                            "location",  "albums",       "originalFilename", "mediaType", "bundleId",
                                            "resourceIndex", "resourceCount", "resourceType"};
    // Keys off the list are dropped silently, and a listed key that is absent stays absent.
    json kept = json::object();
    for (const char* key : kept_keys)
        if (auto found = value.find(key); found != value.end()) kept[key] = *found;

    // An absent or null entry passes; the rule sees only a real value. A null stays in the result.
    const auto null_or = [&](const char* key, auto&& rule) {
        auto found = kept.find(key);
        return found == kept.end() || found->is_null() || rule(*found);
    };
    if (!null_or("originalFilename", is_basename)) refuse("metadata", "Original filename must be a basename.");
    for (const char* flag : {"favorite", "hidden", "livePhoto"})
        if (!null_or(flag, [](const json& v) { return v.is_boolean(); })) refuse("metadata", "Invalid photo metadata flag.");

    const bool live = member(kept, "livePhoto") == json(true);
    const auto count = integer(member(kept, "resourceCount"));
    const auto bundle = [] { refuse("metadata", "Invalid original-resource bundle."); };
    // A count that is present but not an integer leaves `count` empty and is refused here.
    if (!null_or("resourceCount", [&](const json&) { return count && *count >= 1 && *count <= 32; })) bundle();
    // A live photo may omit the count, but one that gives it needs at least 2.
    if (live && count && *count < 2) bundle();
    // The index starts at 0, so a count of 2 admits 0 and 1. An index without a count is refused.
    if (!null_or("resourceIndex", [&](const json& v) {
            const auto index = integer(v);
            return index && count && *index >= 0 && *index < *count;
        }))
        bundle();
    if (!null_or("bundleId", [](const json& v) { return v.is_string() && utf16_length(v.get_ref<const std::string&>()) <= 256; }))
        bundle();

    // A "resources" value that is not an array is left out, not refused. Entries that are not
    // objects are skipped, so later ones move up.
    if (auto resources = value.find("resources"); resources != value.end() && resources->is_array()) {
        json reduced = json::array();
        for (const auto& resource : *resources) {
            if (!resource.is_object()) continue;
            if (auto name = resource.find("originalFilename");
                name != resource.end() && !name->is_null() && !is_basename(*name))
                refuse("metadata", "Original filename must be a basename.");
            json entry = json::object();
            for (const char* key : {"type", "bytes", "sha256", "originalFilename", "uti"})
                if (auto found = resource.find(key); found != resource.end()) entry[key] = *found;
            reduced.push_back(std::move(entry));
        }
        kept["resources"] = std::move(reduced);
    }
    return kept;
}

}  // namespace orvane::companion
