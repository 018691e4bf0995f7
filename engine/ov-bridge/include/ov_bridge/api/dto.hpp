#pragma once
// The bridge records, and the mapping of the engine's JSON answers into them:
// each typed field read by one key of one kind, a bad answer refused whole
// with one sentence, the keys no field reads kept in `extras`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_bridge/api/types.hpp"

namespace ov_bridge::api::dto {

template <class T>
using Mapped = std::expected<T, std::string>;

inline constexpr std::string_view kMustBeObject = "Bridge response must be an object";
// "Bridge response missing <key>" and "Invalid bridge <key>: <reason>".
std::string missing(std::string_view key);
std::string invalid(std::string_view key, std::string_view reason);

// The kinds a key is read as.
namespace kind {
struct Text {
    using type = std::string;
};
struct Unsigned64 {
    using type = std::uint64_t;
};
struct Signed64 {
    using type = std::int64_t;
};
struct Unsigned32 {
    using type = std::uint32_t;
};
struct Signed32 {
    using type = std::int32_t;
};
struct Double {
    using type = double;
};
struct Boolean {
    using type = bool;
};
struct Any {
    using type = nlohmann::json;
};
struct Array {
    using type = nlohmann::json;
};
struct Texts {
    using type = std::vector<std::string>;
};
template <class E>
struct Word {
    using type = E;
};
}  // namespace kind

// One value read from an answer text (any type); the reader's message, with
// line and column, when it is not JSON or nests 128 levels deep.
Mapped<nlohmann::json> object(std::string_view text);

// Removes `key` from `object` and converts it: "Bridge response must be an
// object", "Bridge response missing <key>" or "Invalid bridge <key>: ...".
template <class Kind>
Mapped<typename Kind::type> take(nlohmann::json& object, std::string_view key);
// As take, but an absent key and null both give none (a null is removed too).
template <class Kind>
Mapped<std::optional<typename Kind::type>> optional(nlohmann::json& object, std::string_view key);
// The object as left after the typed keys were taken: compact, keys sorted at
// every depth, "{}" when nothing is left.
Mapped<std::string> rest(const nlohmann::json& object);

Mapped<FileIdentity> identity(nlohmann::json value);
Mapped<Snapshot> snapshot(nlohmann::json value);
Mapped<StoredSnapshot> stored_snapshot(nlohmann::json value);
Mapped<Checkpoint> checkpoint(nlohmann::json value);
Mapped<Event> event(nlohmann::json value);
Mapped<Finding> finding(nlohmann::json value);
Mapped<CleanupEntry> cleanup_entry(nlohmann::json value);
Mapped<PreparedTool> prepared_tool(nlohmann::json value);
Mapped<SkippedRestore> skipped_restore(nlohmann::json value);
Mapped<HistoryItem> history_item(nlohmann::json value);
Mapped<HistorySession> history_session(nlohmann::json value);

// Whole answer texts: a findings array (read one element at a time, so the
// text is never held as one tree) and a cleanup plan object.
Mapped<std::vector<Finding>> findings(std::string_view text);
Mapped<CleanupPlan> cleanup(std::string_view text);

}  // namespace ov_bridge::api::dto
