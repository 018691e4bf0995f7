#pragma once
// What the engine and its read worker say to each other: the request file
// the parent writes, and the JSON lines the worker answers with. Both sides
// read and write them only through here, so they agree on every key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_native/engine.hpp"

namespace ov_native::worker_protocol {

// ---- the request ----------------------------------------------------------

// The worker's mode: a probe of one location, a scan of it, or a probe of a
// recovery session's recorded files.
inline constexpr std::string_view kProbe = "probe";
inline constexpr std::string_view kScan = "scan";
inline constexpr std::string_view kProbeRecovery = "probeRecovery";

// The parent adds the engine's own places and the job to the caller's
// request.
nlohmann::json request(nlohmann::json fields, const std::string& home, const std::string& history,
                       const std::string& job);

// The request as the worker reads it; the members point into `value`.
struct Request {
    const nlohmann::json* value = nullptr;
    const std::string* home = nullptr;
    const std::string* history = nullptr;  // may be missing
    std::string job;                      // "read-worker" when missing
    const std::string* mode = nullptr;    // may be missing
    const nlohmann::json* location = nullptr;
    const std::string* path = nullptr;
    const std::string* kind = nullptr;
};
// Nothing when the request lacks the home or the location's path and kind.
std::optional<Request> read_request(const nlohmann::json& value);

// A text member, or nullptr when missing or not a text.
const std::string* text_member(const nlohmann::json& object, std::string_view key);

// ---- the worker's lines -----------------------------------------------------

enum class LineType { untyped, error, access, checkpoint, progress, other };

// The type of an object line.
LineType read_type(const nlohmann::json& line);

struct Line {
    nlohmann::json value;  // the object as written
    LineType type = LineType::untyped;
    bool final = false;  // a checkpoint that ends the worker's scan
    // Access answers and the final checkpoint are the run's result.
    bool kept() const { return type == LineType::access || (type == LineType::checkpoint && final); }
};

// One line of output: an object, or nothing for an array (which carries no
// event); anything else is an error.
Result<std::optional<Line>> read_line(std::string_view text, std::size_t limit);

// The parent's intake of one line: an "error" line ends the run with its
// issue; a kept line joins `kept`; every object goes to `receive`.
Result<void> take_line(std::string_view text, std::size_t limit, std::vector<nlohmann::json>& kept,
                       const WorkerLineHandler& receive);

// The issue an "error" line carries.
OVInspectionIssue issue_of(const nlohmann::json& line);

// A progress line's count (0 when missing) and label.
std::int64_t processed_of(const nlohmann::json& line);
const std::string* label_of(const nlohmann::json& line);

// Whether the lines end the scan with a final checkpoint.
bool has_final_checkpoint(const std::vector<nlohmann::json>& lines);

// The worker's "error" line and an access answer.
nlohmann::json error_line(const Error& error);
nlohmann::json access_line(std::string_view status, std::string_view reason);

}  // namespace ov_native::worker_protocol
