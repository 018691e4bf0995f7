/*
 * Reads one scan event, given as JSON text or as a parsed JSON value, into an EventLine. The
 * object is first split into raw member texts, then the envelope members are picked out, and the
 * `type` text selects the event variant whose fields are decoded. A bad field inside a known event
 * does not fail the line: its fault is stored under its key for the caller to ask about. Only
 * faults in the object itself or in the envelope texts come back as the function's error. The
 * stored texts are views, so what they point into must outlive the line.
 */
#include <ov_scan/event_reader.hpp>

#include <array>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov_json/shallow.hpp"

namespace ov_scan {

namespace {

using ov_json::Codec;
using ov_json::Failure;
using ov_json::Reader;
using ov_json::RecordTraits;
using Variant = EventData::Variant;
constexpr std::size_t kVariants = std::variant_size_v<Variant>;
template <std::size_t I>
using Alt = std::variant_alternative_t<I, Variant>;

constexpr std::string_view kEventName = "struct ScanEvent";

// What the engine does with a member of a variant.
enum class Role : std::uint8_t {
    Record,  // read strictly; a fault is the event's error when the engine reaches it
    Text,    // taken when text; the engine has its own answer otherwise
    Raw,     // stored unchanged, never read
    Skip,    // stored with the event only
};

// Decides per event type how a field is treated, for example `path` of "skipped" is decoded
// strictly while its `reason` is taken only if it is text. Pairs not named here fall to Skip, so a
// new field the engine needs must be added.
constexpr Role role(std::string_view type, std::string_view key) {
    if (type == "file" || type == "directory") return key == "file" ? Role::Record : Role::Skip;
    if (type == "skipped") return key == "path" ? Role::Record : key == "reason" ? Role::Text : Role::Skip;
    if (type == "snapshot")
        return key == "path" || key == "snapshot" ? Role::Record : key == "parents" ? Role::Raw : Role::Skip;
    if (type == "digestCache") return key == "entry" ? Role::Record : Role::Skip;
    if (type == "duplicateGroup") return key == "members" ? Role::Record : key == "digest" ? Role::Text : Role::Skip;
    return Role::Skip;
}

struct RawMember {
    std::string key;
    std::string_view text;
};

const RawMember* find(const std::vector<RawMember>& members, std::string_view key) {
    for (const auto& m : members)
        if (m.key == key) return &m;
    return nullptr;
}

std::string read_text(std::string_view raw) {
    Reader r(raw);
    return r.read_string();
}

// Fills one variant from the raw members by walking the variant's field table at compile time.
// Each Record or Text field leaves one entry in line.members, whether it was read or not.
template <class V>
void read_variant(const std::vector<RawMember>& raw, EventLine& line) {
    using Traits = RecordTraits<V>;
    constexpr auto& fields = Traits::fields;
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    V v{};
    ov_json::detail::for_each_index(
        [&](auto I) {
            const auto& f = std::get<I.value>(fields);
            using M = typename ov_json::detail::member_type<std::remove_cvref_t<decltype(f)>>::type;
            const Role r = role(Traits::type, f.name);
            const RawMember* m = find(raw, f.name);
            // No entry is left for a skipped field, so member() answers Missing for it even when
            // the line has it.
            if (r == Role::Skip) return;
            if (r == Role::Raw) {
                if (f.name == "parents" && m) line.parents = m->text;
                return;
            }
            // The raw text is kept beside the state, so text() can return it even for a field that
            // failed to decode.
            EventLine::Found found{f.name, EventLine::Member::Missing, {}, m ? m->text : std::string_view()};
            if (r == Role::Text) {
                // The role is known only at run time, so the compile-time test keeps the string
                // assignment from being built for fields of other types.
                if constexpr (std::is_same_v<M, std::string>) {
                    if (m && !m->text.empty() && m->text.front() == '"') {
                        v.*(f.member) = read_text(m->text);
                        found.state = EventLine::Member::Read;
                    } else if (m) {
                        found.state = EventLine::Member::NotText;
                    }
                }
            } else if (!m) {
                // An absent Record field counts as Failed with a message, whereas an absent Text
                // field stays Missing.
                found.state = EventLine::Member::Failed;
                found.failure = "missing field `" + std::string(f.name) + "` in " + std::string(Traits::name);
            } else {
                // Caught for each field, so one fault does not keep the fields after it from being
                // read.
                try {
                    Reader sub(m->text);
                    sub.push_context(Traits::name);
                    Codec<M>::read(sub, v.*(f.member));
                    sub.finish();
                    found.state = EventLine::Member::Read;
                } catch (const Failure& e) {
                    found.state = EventLine::Member::Failed;
                    found.failure = e.message;
                }
            }
            line.members.push_back(std::move(found));
        },
        std::make_index_sequence<count>{});
    // Stored even when a field failed, so that field may hold a default or partial value; ask
    // member() before using it.
    line.data.value = std::move(v);
}

}  // namespace

EventLine::Member EventLine::member(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return m.state;
    return Member::Missing;
}

// The empty string is static because a reference is returned and must outlive the call.
const std::string& EventLine::failure(std::string_view key) const {
    static const std::string kNone;
    for (const auto& m : members)
        if (m.key == key) return m.failure;
    return kNone;
}

std::string_view EventLine::text(std::string_view key) const {
    for (const auto& m : members)
        if (m.key == key) return m.text;
    return {};
}

namespace {

// The line from its members' texts, each key once.
std::expected<EventLine, std::string> read_members(const std::vector<RawMember>& raw, EventLine line) {
    try {
        for (const auto& m : raw) {
            // The first character tells a JSON string from other values. A `jobId` or `type` that
            // is not text is left unset instead of failing the line.
            const bool text_value = !m.text.empty() && m.text.front() == '"';
            if (m.key == "protocolVersion")
                line.protocol_one = m.text == "1";  // a number is written as read: 1.0 and 1e0 are floats
            else if (m.key == "jobId" && text_value)
                line.job_id = read_text(m.text);
            else if (m.key == "type" && text_value)
                line.type = read_text(m.text);
            else if (m.key == "processed")
                line.processed = m.text;
        }
        // Without a type there is no variant to choose, so only the envelope members are filled.
        if (!line.type) return line;
        ov_json::detail::for_each_index(
            [&](auto I) {
                // Tries the alternatives in order and stops at the first match. An unknown type
                // leaves known_type unset and is not an error.
                if (line.known_type || RecordTraits<Alt<I.value>>::type != *line.type) return;
                line.known_type = true;
                read_variant<Alt<I.value>>(raw, line);
            },
            std::make_index_sequence<kVariants>{});
        return line;
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<EventLine, std::string> read_event_line(std::string_view text) {
    std::vector<RawMember> raw;
    try {
        Reader r(text);
        r.push_context(kEventName);
        if (r.peek() != '{') r.fail_type(kEventName);
        r.begin_object();
        raw.reserve(8);
        std::string key;
        while (r.next_member(key)) {
            // Refused here because find() returns the first match, so a later repeat would
            // otherwise be ignored silently.
            if (find(raw, key)) r.fail("duplicate field `" + key + "`");
            raw.push_back({key, r.raw_value()});
        }
        r.finish();
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return read_members(raw, EventLine{});
}

// Repeated keys are refused at this point because a parsed object can no longer show them, and
// read_event_value() relies on that.
std::expected<nlohmann::json, std::string> parse_event_line(std::string_view text, std::size_t max_bytes) {
    return ov_json::parse_shallow_keeping(
        text, {.max_bytes = max_bytes, .repeated_keys = ov_json::RepeatedKeys::Refuse},
        std::span<const std::string_view>(kEngineMembers));
}

std::expected<EventLine, std::string> read_event_value(const nlohmann::json& value) {
    auto carried = value.is_object() ? value.find(ov_json::kCarriedTextKey) : value.end();
    // A value without carried text is written out again and read like any other line.
    if (carried == value.end() || !ov_json::raw_kind(*carried)) {
        auto text = ov_json::dump(value);
        if (!text) return std::unexpected(std::move(text.error()));
        EventLine line;
        line.written.push_front(std::move(*text));
        auto read = read_event_line(line.written.front());
        if (!read) return read;
        // The views in the result point into this text, so the result takes it over and keeps it
        // alive.
        read->written = std::move(line.written);
        return read;
    }
    // A carried value refused repeated keys when it was parsed, and each kept
    // member's canonical text is the one its part of the carried text holds.
    EventLine line;
    std::vector<RawMember> raw;
    raw.reserve(8);
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == ov_json::kCarriedTextKey) continue;
        if (ov_json::raw_kind(*it)) {
            raw.push_back({it.key(), ov_json::raw_text(*it)});
            continue;
        }
        auto text = ov_json::dump(*it);
        if (!text) return std::unexpected(std::move(text.error()));
        // Members that are ordinary JSON values are written out, and the line owns the text that
        // its raw view refers to.
        line.written.push_front(std::move(*text));
        raw.push_back({it.key(), line.written.front()});
    }
    return read_members(raw, std::move(line));
}

}  // namespace ov_scan
