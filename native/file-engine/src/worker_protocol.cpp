/*
 * Builds and reads the JSON that passes between the engine and its read worker. A request is
 * filled in by request and taken apart by read_request; each answer line goes through take_line,
 * which parses it with read_line, turns an "error" line into a failure, stores result lines and
 * hands objects to the receiver. Lookups of text members go through text_member, so a member of
 * the wrong type reads like a missing one.
 */
#include "worker_protocol.hpp"

#include <ov_json/value.hpp>

namespace ov_native::worker_protocol {
using nlohmann::json;

// An object without a text "type" is untyped, while a type not listed here is other; neither is an
// error.
LineType read_type(const json& line) {
    const std::string* type = text_member(line, "type");
    if (type == nullptr) return LineType::untyped;
    if (*type == "error") return LineType::error;
    if (*type == "access") return LineType::access;
    if (*type == "checkpoint") return LineType::checkpoint;
    if (*type == "progress") return LineType::progress;
    return LineType::other;
}

json request(json fields, const std::string& home, const std::string& history, const std::string& job) {
    // Fields that are not an object are replaced by an empty one. The engine's keys are written
    // last, so a caller's own "home", "history" or "jobId" is overwritten.
    json copy = fields.is_object() ? std::move(fields) : json::object();
    copy["home"] = home;
    copy["history"] = history;
    copy["jobId"] = job;
    return copy;
}

const std::string* text_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The pointers in the result lead into `value`, which must therefore outlive the request; the job
// is a copy because it may be the default text.
std::optional<Request> read_request(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Request request;
    request.value = &value;
    request.home = text_member(value, "home");
    const auto location = value.find("location");
    if (request.home == nullptr || location == value.end() || !location->is_object()) return std::nullopt;
    request.location = &*location;
    request.path = text_member(*location, "path");
    request.kind = text_member(*location, "kind");
    if (request.path == nullptr || request.kind == nullptr) return std::nullopt;
    request.history = text_member(value, "history");
    const std::string* job = text_member(value, "jobId");
    request.job = job != nullptr ? *job : "read-worker";
    request.mode = text_member(value, "mode");
    return request;
}

Result<std::optional<Line>> read_line(std::string_view text, std::size_t limit) {
    auto parsed = ov_json::parse_value(text, {.max_bytes = limit});
    if (!parsed) return std::unexpected(OVError{std::move(parsed.error())});
    // An array is a success that holds no line, which the caller must tell apart from a failure.
    if (parsed->is_array()) return std::optional<Line>{};
    if (!parsed->is_object()) return std::unexpected(OVError{"Worker line is not a JSON object or array"});
    Line line;
    line.type = read_type(*parsed);
    if (line.type == LineType::checkpoint) {
        const auto final = parsed->find("final");
        // Just the boolean true counts: 1 or "true" leaves the checkpoint non-final.
        line.final = final != parsed->end() && final->is_boolean() && final->get<bool>();
    }
    line.value = std::move(*parsed);
    return std::optional<Line>{std::move(line)};
}

Result<void> take_line(std::string_view text, std::size_t limit, std::vector<json>& kept,
                       const WorkerLineHandler& receive) {
    auto line = read_line(text, limit);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return {};
    // An error line ends the intake here, so it reaches neither `kept` nor the receiver.
    if ((*line)->type == LineType::error) return std::unexpected(issue_of((*line)->value));
    const json* object = &(*line)->value;
    // Moving the value empties the line, so `object` is pointed at the stored copy. That pointer
    // holds until the vector grows again, which is long enough for the call below.
    if ((*line)->kept()) {
        kept.push_back(std::move((*line)->value));
        object = &kept.back();
    }
    if (receive) return receive(*object);
    return {};
}

OVInspectionIssue issue_of(const json& line) {
    OVInspectionIssue issue{OVInspectionKind::failed, "Location is unavailable"};
    // A kind this engine does not know falls back to failed, and a missing message leaves the
    // default text.
    if (const std::string* kind = text_member(line, "issueKind"))
        issue.kind = inspection_kind_from_raw(*kind).value_or(OVInspectionKind::failed);
    if (const std::string* message = text_member(line, "message")) issue.message = *message;
    return issue;
}

std::int64_t processed_of(const json& line) {
    // A count written as 3.0 is not an integer in JSON terms and reads as 0.
    const auto count = line.find("processed");
    return count != line.end() && count->is_number_integer() ? count->get<std::int64_t>() : 0;
}

const std::string* label_of(const json& line) { return text_member(line, "label"); }

bool has_final_checkpoint(const std::vector<json>& lines) {
    // Searched from the back, where a final checkpoint is found soonest; lines after it do not
    // hide it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const auto type = line->find("type");
        const auto final = line->find("final");
        if (type != line->end() && *type == "checkpoint" && final != line->end() && *final == true) return true;
    }
    return false;
}

json error_line(const Error& error) {
    return json{{"type", "error"}, {"message", error.description()}, {"issueKind", raw_text(inspection_kind(error))}};
}

json access_line(std::string_view status, std::string_view reason) {
    return json{{"type", "access"}, {"status", status}, {"reason", reason}};
}

}  // namespace ov_native::worker_protocol
