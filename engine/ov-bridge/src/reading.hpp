#pragma once
// Reading the engine's answers by key: the throwing core of the mappers.
// MapFault carries the whole sentence; the public mappers turn it into a value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_bridge/api/dto.hpp"

namespace ov_bridge::api::dto::reading {

using nlohmann::json;

struct MapFault {
    std::string text;
};
[[noreturn]] void fail(std::string text);

// How the reader describes a value it found, as in its own messages.
std::string describe(const json& v);

// Conversions of a removed value into a kind; false with the reason.
bool convert(json& v, kind::Text, std::string& out, std::string& reason);
bool convert(json& v, kind::Unsigned64, std::uint64_t& out, std::string& reason);
bool convert(json& v, kind::Signed64, std::int64_t& out, std::string& reason);
bool convert(json& v, kind::Unsigned32, std::uint32_t& out, std::string& reason);
bool convert(json& v, kind::Signed32, std::int32_t& out, std::string& reason);
bool convert(json& v, kind::Double, double& out, std::string& reason);
bool convert(json& v, kind::Boolean, bool& out, std::string& reason);
bool convert(json& v, kind::Any, json& out, std::string& reason);
bool convert(json& v, kind::Array, json& out, std::string& reason);
bool convert(json& v, kind::Texts, std::vector<std::string>& out, std::string& reason);
bool word_of(json& v, std::string_view enum_name, const std::string_view* words, std::size_t count, std::size_t& out,
             std::string& reason);
template <class E>
bool convert(json& v, kind::Word<E>, E& out, std::string& reason) {
    std::size_t at = 0;
    if (!word_of(v, wire::EnumInfo<E>::name, wire::EnumInfo<E>::words, std::size(wire::EnumInfo<E>::words), at, reason))
        return false;
    out = static_cast<E>(at);
    return true;
}

// The key's value removed from the object; none when absent.
std::optional<json> remove(json& object, std::string_view key);

template <class Kind>
typename Kind::type take(json& object, std::string_view key) {
    std::optional<json> v = remove(object, key);
    if (!v) fail(missing(key));
    typename Kind::type out{};
    std::string reason;
    if (!convert(*v, Kind{}, out, reason)) fail(invalid(key, reason));
    return out;
}

template <class Kind>
std::optional<typename Kind::type> maybe(json& object, std::string_view key) {
    std::optional<json> v = remove(object, key);
    if (!v || v->is_null()) return std::nullopt;
    typename Kind::type out{};
    std::string reason;
    if (!convert(*v, Kind{}, out, reason)) fail(invalid(key, reason));
    return out;
}

std::string rest(const json& object);

// The list rule: elements in order, the first failure ends it.
template <class F>
auto map_list(json& array, F&& element) {
    std::vector<decltype(element(array))> out;
    out.reserve(array.size());
    for (json& e : array) {
        out.push_back(element(e));
        e = json();  // mapped: a long list is not held twice
    }
    return out;
}

FileIdentity identity(json& v);
Snapshot snapshot(json& v);
StoredSnapshot stored_snapshot(json& v);
Checkpoint checkpoint(json& v);
Event event(json& v);
Finding finding(json& v);
CleanupEntry cleanup_entry(json& v);
PreparedTool prepared_tool(json& v);
SkippedRestore skipped_restore(json& v);
HistoryItem history_item(json& v);
HistorySession history_session(json& v);

// One value from an answer text (the reader's message on failure).
json parse(std::string_view text);

// An answer object as parse() reads it, but for its one long list: when the
// member `list` is an array, it is left out of the tree and only where its
// text lies in the answer is kept, so that the list is mapped straight from
// the text one element at a time (the text must outlive it). Every fault of
// the text is met first, as parse() meets it.
struct Outer {
    json object;
    std::optional<std::string_view> list;
};
Outer parse_outer(std::string_view text, std::string_view list);

CleanupPlan cleanup_plan(Outer& plan);

// An answer text that must be an array, each element mapped as it is read,
// so the whole text never becomes one tree. A fault in the text anywhere
// still wins over a mapping failure, as if the text had been read first.
template <class F>
auto map_array_text(std::string_view text, F&& element) -> std::vector<decltype(element(std::declval<json&>()))>;

// The long list of an Outer: from its text, or from the tree when the
// member was no array (`taken`, as the key's reading took it out).
template <class F>
auto mapped_list(Outer& outer, std::optional<json>& taken, F&& element) {
    if (outer.list) return map_array_text(*outer.list, element);
    if (taken) return map_list(*taken, element);
    return decltype(map_list(*taken, element)){};
}

// Runs a mapper, turning its fault into the value form.
template <class F>
auto mapped(F&& f) -> Mapped<decltype(f())> {
    try {
        return f();
    } catch (MapFault& fault) {
        return std::unexpected(std::move(fault.text));
    }
}

}  // namespace ov_bridge::api::dto::reading

#include "reading_array.hpp"
