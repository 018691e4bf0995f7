#pragma once
// Event lines as the engine reads them for ingestion. The worker's own
// reading (read_event) refuses anything off the protocol; the engine instead
// answers each fault with its own text and in its own order, so this reader
// only describes the envelope and `type`, reads the records the engine reads,
// takes a member the engine tests itself only when it is text, and passes
// over members that the engine stores without reading.

#include <array>
#include <cstdint>
#include <expected>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <ov_json/value.hpp>
#include <ov_scan/records.hpp>

namespace ov_scan {

struct EventLine {
    // How one member of the variant was found.
    enum class Member : std::uint8_t {
        Missing,
        Read,     // read into `data` (a record or a text)
        NotText,  // a text member holding something else: left at its default
        Failed,   // a record member that could not be read: see `failure`
    };

    bool protocol_one = false;          // `protocolVersion` is the JSON integer 1 (1.0 and "1" are not)
    std::optional<std::string> job_id;  // `jobId` when it is text
    std::optional<std::string> type;    // `type` when it is text
    bool known_type = false;            // `type` names an event variant; `data` holds it
    EventData data;
    // Raw JSON text of members stored unchanged (`processed` of any event, a
    // snapshot's `parents`); empty when missing. Points into the text read.
    std::string_view processed;
    std::string_view parents;

    // How the variant member `key` was found, the reader's message when it
    // failed, and its raw JSON text when present.
    Member member(std::string_view key) const;
    const std::string& failure(std::string_view key) const;
    std::string_view text(std::string_view key) const;

    struct Found {
        std::string_view key;
        Member state;
        std::string failure;
        std::string_view text;
    };
    std::vector<Found> members;
    // Texts of scalar members written out for a line read from a parsed value;
    // a forward list, so that moving the line keeps them where they are.
    std::forward_list<std::string> written;
};

// The members the engine reads of an event line: the envelope, an error
// line's `message`, and the variant members read, taken or stored raw.
inline constexpr std::array<std::string_view, 13> kEngineMembers{
    "protocolVersion", "jobId", "type",    "message", "processed", "file",   "path",
    "reason",          "snapshot", "parents", "entry",   "digest",    "members"};

// Fails only on text that is not one JSON object (or repeats an envelope key);
// everything else is described. Of the variant members the engine reads as
// records (`file`, `path`, `snapshot`, `entry`, `members`) a missing, repeated
// or malformed one is marked Failed with the reader's message; `reason` of a
// skipped path and `digest` of a duplicate group are taken when they are text;
// `elapsedMs` and the other members are passed over, whatever they hold.
// The line points into `text`, which must outlive it.
std::expected<EventLine, std::string> read_event_line(std::string_view text);

// The one parse of a raw output line: one JSON value, its members outside
// kEngineMembers left in the canonical text that the value carries (see
// ov_json::parse_shallow_keeping); a repeated member is refused.
std::expected<nlohmann::json, std::string> parse_event_line(std::string_view text, std::size_t max_bytes);

// read_event_line of a value from parse_event_line, without reading its text
// again: the envelope from the value's members, the records from their
// canonical texts. Another value (built in memory) is written out and read.
// The line may point into `value`, which must outlive it.
std::expected<EventLine, std::string> read_event_value(const nlohmann::json& value);

}  // namespace ov_scan
