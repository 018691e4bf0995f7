#pragma once
// Parsing that builds a tree only where the caller looks. A container kept
// "raw" holds its canonical text instead of one node per value, so a large
// value that only passes through costs about its text, and dump() writes that
// text back unchanged.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_json/value.hpp"

namespace ov_json {

enum class RawKind : std::uint8_t { Array = 1, Object = 2 };

// The member under which a shallow object carries the canonical text of the
// whole value it was read from. Not UTF-8, so no parsed key can equal it.
inline constexpr std::string_view kCarriedTextKey = "\xff";

// A raw container from its canonical text; `levels` is how deep its
// containers nest, itself included, so that writing it deeper than the reader
// accepts still fails.
nlohmann::json raw_value(std::string_view canonical, RawKind kind, std::size_t levels);
// Any value from its canonical text: a container kept raw, a scalar parsed.
std::expected<nlohmann::json, std::string> carried_value(std::string_view canonical);
std::size_t raw_levels(const nlohmann::json& v) noexcept;  // 0 unless raw
std::optional<RawKind> raw_kind(const nlohmann::json& v) noexcept;
std::string_view raw_text(const nlohmann::json& v) noexcept;  // empty unless raw
bool is_array_value(const nlohmann::json& v) noexcept;        // tree or raw
bool is_object_value(const nlohmann::json& v) noexcept;       // tree or raw

// Parses one value exactly as parse_value does, with the same failures, and
// builds only the outermost object: its members that are arrays or objects
// are kept raw, and an outermost array is raw as a whole.
std::expected<nlohmann::json, std::string> parse_shallow(std::string_view text, Limits limits = {});

// Parses one value exactly as parse_value does, with the same failures, and
// keeps a container whole as its canonical raw text: for a value that is only
// written out again, its text and nothing of a tree.
std::expected<nlohmann::json, std::string> parse_whole(std::string_view text, Limits limits = {});

// As parse_shallow, but an outermost object keeps only the members named in
// `keep`, and carries the canonical text of the whole value, which dump()
// writes in its place. For values that are read by a few keys and written
// whole; such an object must not be changed, or dump() would not show it.
std::expected<nlohmann::json, std::string> parse_shallow_keeping(std::string_view text, Limits limits,
                                                                 std::initializer_list<std::string_view> keep);
std::expected<nlohmann::json, std::string> parse_shallow_keeping(std::string_view text, Limits limits,
                                                                 std::span<const std::string_view> keep);

}  // namespace ov_json
