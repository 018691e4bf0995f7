/*
 * Turns JSON texts and parsed values into typed records and refuses absent members, wrong types
 * and numbers out of range with a sentence naming the problem. The converters return false with a
 * reason; the readers in `reading` throw a MapFault through fail(), and the public functions wrap
 * those readers in reading::mapped() to return a Mapped result instead. Reading consumes its
 * input: remove() erases a member as it hands it over, so rest(), called after the last take,
 * holds just the members nobody asked for. For long lists, parse_outer() sets one array aside as
 * raw text instead of building its tree.
 */
#include <limits>

#include "ov_json/record.hpp"
#include "ov_json/value.hpp"
#include "reading.hpp"

namespace ov_bridge::api::dto {

// For the key "id" this gives "Bridge response missing id".
std::string missing(std::string_view key) { return "Bridge response missing " + std::string(key); }

// Puts the key before a converter's reason, for example "Invalid bridge bytes: invalid type:
// boolean `true`, expected u64".
std::string invalid(std::string_view key, std::string_view reason) {
    std::string s = "Invalid bridge ";
    s.append(key);
    s.append(": ");
    s.append(reason);
    return s;
}

namespace reading {

// Does not return, so callers need no return of their own after it.
void fail(std::string text) { throw MapFault{std::move(text)}; }

// Names a value for a fault sentence. Scalars show their content, while arrays and objects give
// only their kind, which keeps the sentence short however large the value is.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Kept apart from the signed case because values above 9223372036854775807 would print
        // wrongly through int64_t.
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_float: {
            ov_json::Writer w;
            w.float_number(v.get<double>());
            return "floating point `" + w.out + "`";
        }
        case json::value_t::string: {
            std::string s = "string ";
            if (!ov_json::append_quoted(s, v.get_ref<const std::string&>())) s += "(not UTF-8)";
            return s;
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

namespace {

// Returns false every time, so a converter can set the reason and refuse in a single return
// statement.
bool type_mismatch(const json& v, std::string_view expected, std::string& reason) {
    reason = "invalid type: " + describe(v) + ", expected " + std::string(expected);
    return false;
}
// For a value of the right kind that does not fit, so that the sentence says "invalid value" and
// not "invalid type".
bool out_of_range(const json& v, std::string_view expected, std::string& reason) {
    reason = "invalid value: " + describe(v) + ", expected " + std::string(expected);
    return false;
}

// Integers of either form in [min, max]; doubles and other values refused.
template <class T>
bool integer(const json& v, std::string_view expected, T& out, std::string& reason) {
    // Has to be tested first: is_number_integer() is also true for unsigned values, and reading a
    // large one as int64_t would change it.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Compared in 64 bits before the cast narrows the value. For a 32-bit unsigned target
        // 4294967295 passes and 4294967296 is refused; a signed one stops at 2147483647.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(v, expected, reason);
        out = static_cast<T>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            return out_of_range(v, expected, reason);  // a negative integer
        } else {
            // Both bounds are checked before narrowing: -2147483648 fits a 32-bit target,
            // -2147483649 does not.
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return out_of_range(v, expected, reason);
            out = static_cast<T>(i);
            return true;
        }
    }
    // A floating-point number ends up here even when it is whole, so 1.0 is not accepted as an
    // integer.
    return type_mismatch(v, expected, reason);
}

}  // namespace

// Moves the string out and leaves `v` without its text, so the value should not be read again.
bool convert(json& v, kind::Text, std::string& out, std::string& reason) {
    if (!v.is_string()) return type_mismatch(v, "a string", reason);
    out = std::move(v.get_ref<std::string&>());
    return true;
}
bool convert(json& v, kind::Unsigned64, std::uint64_t& out, std::string& reason) {
    return integer(v, "u64", out, reason);
}
bool convert(json& v, kind::Signed64, std::int64_t& out, std::string& reason) { return integer(v, "i64", out, reason); }
bool convert(json& v, kind::Unsigned32, std::uint32_t& out, std::string& reason) {
    return integer(v, "u32", out, reason);
}
bool convert(json& v, kind::Signed32, std::int32_t& out, std::string& reason) { return integer(v, "i32", out, reason); }
// Integers are accepted too. Those beyond 2^53 may be rounded, since a double cannot hold each of
// them exactly.
bool convert(json& v, kind::Double, double& out, std::string& reason) {
    if (!v.is_number()) return type_mismatch(v, "f64", reason);
    out = v.get<double>();
    return true;
}
bool convert(json& v, kind::Boolean, bool& out, std::string& reason) {
    if (!v.is_boolean()) return type_mismatch(v, "a boolean", reason);
    out = v.get<bool>();
    return true;
}
// Accepts every value, null included; checking the shape is left to the reader that gets the
// result.
bool convert(json& v, kind::Any, json& out, std::string&) {
    out = std::move(v);
    return true;
}
// Checks only that the value is an array; its elements are checked when they are mapped.
bool convert(json& v, kind::Array, json& out, std::string& reason) {
    if (!v.is_array()) return type_mismatch(v, "a sequence", reason);
    out = std::move(v);
    return true;
}
// On failure `out` may be partly filled and must not be used: for ["a", 1] it already holds "a"
// when the number is refused.
bool convert(json& v, kind::Texts, std::vector<std::string>& out, std::string& reason) {
    if (!v.is_array()) return type_mismatch(v, "a sequence of strings", reason);
    out.clear();
    out.reserve(v.size());
    for (json& e : v) {
        if (!e.is_string()) return type_mismatch(e, "a string", reason);
        out.push_back(std::move(e.get_ref<std::string&>()));
    }
    return true;
}

// Looks a word up in `words` and returns its position, not the word, so the order of that array
// matters to the caller. The match is exact, including case.
bool word_of(json& v, std::string_view enum_name, const std::string_view* words, std::size_t count, std::size_t& out,
             std::string& reason) {
    // Built only when no word matches, so a successful lookup does not pay for the list.
    auto expected = [&] {
        std::string s = "expected one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) s += ", ";
            s += '`';
            s.append(words[i]);
            s += '`';
        }
        return s;
    };
    // Sets `out` only on a match; otherwise it is left as it was and the reason lists the accepted
    // words.
    auto find = [&](std::string_view w) {
        for (std::size_t i = 0; i < count; ++i)
            if (words[i] == w) {
                out = i;
                return true;
            }
        reason = "unknown variant `" + std::string(w) + "` of " + std::string(enum_name) + ", " + expected();
        return false;
    };
    if (v.is_string()) return find(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // a unit variant in its map form: {"trash": null}
        if (v.size() != 1) {
            reason = "invalid length " + std::to_string(v.size()) + ", expected a map of one variant of " +
                     std::string(enum_name);
            return false;
        }
        const auto it = v.begin();
        // The key is looked up before the value is checked, so an unknown word with a bad value is
        // reported as unknown. A known word with a bad value has already set `out`, which must be
        // ignored on false.
        if (!find(it.key())) return false;
        if (!it.value().is_null()) return type_mismatch(it.value(), "unit variant", reason);
        return true;
    }
    return type_mismatch(v, "variant of " + std::string(enum_name), reason);
}

// Takes a member out of the object, or returns nothing if the key is absent. A member that is
// present but null comes back as an optional holding null, so the two cases stay distinct. Any
// other kind of value than an object is a fault.
std::optional<json> remove(json& object, std::string_view key) {
    if (!object.is_object()) fail(std::string(kMustBeObject));
    auto& members = object.get_ref<json::object_t&>();
    const auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element. The erase in turn keeps a member
    // that was read out of rest().
    std::optional<json> v(std::move(it->second));
    members.erase(it);
    return v;
}

// Dumps what the earlier takes left behind. With nothing left the result is the text of an empty
// object, not an empty string.
std::string rest(const json& object) {
    auto text = ov_json::dump(object);
    if (!text) fail(std::move(text.error()));
    return std::move(*text);
}

// Lifts only the byte limit; the other parse options keep their defaults. The text may hold any
// kind of JSON value, not just an object.
json parse(std::string_view text) {
    auto v = ov_json::parse_value(text, {.max_bytes = std::numeric_limits<std::size_t>::max()});
    if (!v) fail(std::move(v.error()));
    return std::move(*v);
}

// Reads the top-level object but keeps the array under the key `list` as raw text. If that member
// is absent or not an array, `list` in the result stays empty and a value that is present goes
// into the object as usual.
Outer parse_outer(std::string_view text, std::string_view list) {
    // every fault of the text first, as parse() meets it
    if (auto v = ov_json::check_well_formed(text, {.max_bytes = std::numeric_limits<std::size_t>::max()}); !v)
        fail(std::move(v.error()));
    Outer out;
    try {
        ov_json::Reader r(text);
        // Text that is not an object is parsed whole, and the first remove() on it then reports
        // that an object is needed.
        if (r.peek() != '{') return {parse(text), std::nullopt};
        out.object = json::object();
        r.begin_object();
        std::string key;
        while (r.next_member(key)) {
            // a repeated key keeps its last value, as in the tree
            if (key == list && r.peek() == '[') {
                // Drops an earlier value that was not an array: after "entries": 5 and then
                // "entries": [1], only the raw array may count.
                out.object.erase(key);
                // Left unparsed, so its elements can be read one at a time. The operations that
                // free their text do so only after this list has been mapped.
                out.list = r.raw_value();
                continue;
            }
            // The reverse case: after "entries": [1] and then "entries": null, the raw array is
            // dropped and the null in the object counts.
            if (key == list) out.list.reset();
            r.read_value(out.object[key]);
        }
        r.finish();
    } catch (const ov_json::Failure& f) {
        // Turned into a MapFault so that callers meet a single kind of fault, whichever reader
        // found it.
        fail(f.message);
    }
    return out;
}

// ---- the mappings -----------------------------------------------------------

FileIdentity identity(json& v) {
    FileIdentity id;
    id.device = take<kind::Unsigned64>(v, "device");
    id.inode = take<kind::Unsigned64>(v, "inode");
    id.mode = take<kind::Unsigned32>(v, "mode");
    id.links = take<kind::Unsigned64>(v, "links");
    id.size = take<kind::Unsigned64>(v, "size");
    id.modified = take<kind::Signed64>(v, "modified");
    id.nanos = take<kind::Signed64>(v, "nanos");
    id.changed = take<kind::Signed64>(v, "changed");
    id.changeNanos = take<kind::Signed64>(v, "changeNanos");
    // The one member that may be absent here, in which case it counts as 0.
    id.flags = maybe<kind::Unsigned32>(v, "flags").value_or(0);
    return id;
}

Snapshot snapshot(json& v) {
    Snapshot s;
    // Taken as a separate value because identity() consumes its own members. Whatever is left over
    // in it is dropped, since a snapshot keeps no extras.
    json root = take<kind::Any>(v, "root");
    s.root = identity(root);
    s.fingerprint = take<kind::Text>(v, "fingerprint");
    s.bytes = take<kind::Unsigned64>(v, "bytes");
    s.count = take<kind::Unsigned64>(v, "count");
    return s;
}

StoredSnapshot stored_snapshot(json& v) {
    StoredSnapshot s;
    // Read member by member instead of through identity(): this form has other keys and holds its
    // times as text, so a time given as a number is refused.
    json id = take<kind::Any>(v, "identity");
    s.identity.device = take<kind::Unsigned64>(id, "device");
    s.identity.inode = take<kind::Unsigned64>(id, "inode");
    s.identity.mode = take<kind::Unsigned32>(id, "mode");
    s.identity.links = take<kind::Unsigned64>(id, "links");
    s.identity.size = take<kind::Unsigned64>(id, "size");
    s.identity.modified_ns = take<kind::Text>(id, "modified_ns");
    s.identity.changed_ns = take<kind::Text>(id, "changed_ns");
    s.fingerprint = take<kind::Text>(v, "fingerprint");
    s.allocated_bytes = take<kind::Unsigned64>(v, "allocated_bytes");
    s.entries = take<kind::Unsigned64>(v, "entries");
    return s;
}

Checkpoint checkpoint(json& v) {
    Checkpoint c;
    // Taken whole because some fields come from it and others from the outer object.
    json payload = take<kind::Any>(v, "payload");
    c.job_id = take<kind::Text>(v, "job_id");
    c.revision = take<kind::Unsigned64>(v, "revision");
    c.revalidation_required = take<kind::Boolean>(v, "revalidation_required");
    // An absent list of roots becomes an empty one, so the two cannot be told apart afterwards.
    c.roots = maybe<kind::Texts>(payload, "roots").value_or(Strings{});
    c.processed = maybe<kind::Unsigned64>(payload, "processed");
    // Only the payload's leftovers are kept; unknown members beside the payload are dropped.
    c.extras = rest(payload);
    return c;
}

namespace {

// The position of a key is its field number. The same order applies to the pointers in
// summary_field() and to the array form of a summary, so a new key has to be added in all of them
// at the same place.
constexpr std::string_view kSummaryKeys[] = {"files",           "directories", "skipped",   "bytesRead",
                                             "partialHashes",   "fullHashes",  "cacheHits", "partialCacheHits",
                                             "duplicateGroups", "elapsedMs",   "cancelled", "coverageComplete",
                                             "metadataBytes"};
constexpr std::size_t kSummaryFields = std::size(kSummaryKeys);

// Field i of the summary from its value; false with the reason.
bool summary_field(ScanSummary& s, std::size_t i, json& v, std::string& reason) {
    // The two null pointers hold places 10 and 11 for the boolean fields, so that place 12 still
    // leads to metadataBytes.
    std::uint64_t* counts[] = {&s.files,      &s.directories, &s.skipped,          &s.bytesRead,       &s.partialHashes,
                               &s.fullHashes, &s.cacheHits,   &s.partialCacheHits, &s.duplicateGroups, &s.elapsedMs,
                               nullptr,       nullptr,        &s.metadataBytes};
    // These two cases must return before the last line, which would follow a null pointer for
    // them.
    if (i == 10) return convert(v, kind::Boolean{}, s.cancelled, reason);
    if (i == 11) return convert(v, kind::Boolean{}, s.coverageComplete, reason);
    return convert(v, kind::Unsigned64{}, *counts[i], reason);
}

// Accepts an object with named fields or an array with the values in the order of kSummaryKeys.
// The first fault ends the reading, so no half-filled summary is returned.
ScanSummary summary(json& v) {
    ScanSummary s;
    std::string reason;
    if (v.is_array()) {
        // The array form has no names to match, so its length must be exact: 12 or 14 values are
        // refused, 13 are read by position.
        if (v.size() != kSummaryFields)
            fail(invalid("summary", "invalid length " + std::to_string(v.size()) + ", expected " +
                                        std::to_string(kSummaryFields) + " elements"));
        for (std::size_t i = 0; i < kSummaryFields; ++i)
            if (!summary_field(s, i, v[i], reason)) fail(invalid("summary", reason));
        return s;
    }
    if (!v.is_object()) {
        // Called only for the sentence it writes; its false result is not needed, because fail()
        // follows.
        type_mismatch(v, "struct ScanSummary", reason);
        fail(invalid("summary", reason));
    }
    // Marks the fields that were found, since a count read as 0 looks no different from one that
    // was absent.
    bool seen[kSummaryFields] = {};
    // The order decides which bad field is named first: "bytesRead" comes before "files" here.
    // Keys that match no field are skipped without a fault and are not kept.
    for (auto it = v.begin(); it != v.end(); ++it) {  // ascending byte order
        for (std::size_t i = 0; i < kSummaryFields; ++i) {
            if (it.key() != kSummaryKeys[i]) continue;
            if (!summary_field(s, i, it.value(), reason)) fail(invalid("summary", reason));
            seen[i] = true;
        }
    }
    // Runs after all present fields were converted, so a bad value is reported before a missing
    // one. Missing fields are named in the order of kSummaryKeys.
    for (std::size_t i = 0; i < kSummaryFields; ++i)
        if (!seen[i]) fail(invalid("summary", "missing field `" + std::string(kSummaryKeys[i]) + "`"));
    return s;
}

}  // namespace

Event event(json& v) {
    Event e;
    e.sequence = take<kind::Unsigned64>(v, "sequence");
    e.job_id = take<kind::Text>(v, "job_id");
    // Everything below reads the payload, which has a "jobId" of its own, separate from the outer
    // "job_id".
    json payload = take<kind::Any>(v, "payload");
    EventPayload& p = e.payload;
    p.type = take<kind::Text>(payload, "type");
    p.bytesRead = maybe<kind::Unsigned64>(payload, "bytesRead");
    p.total = maybe<kind::Unsigned64>(payload, "total");
    // Optional as a whole, but a summary that is present must have all its fields or the event is
    // refused.
    if (auto s = maybe<kind::Any>(payload, "summary")) p.summary = summary(*s);
    p.jobId = maybe<kind::Text>(payload, "jobId");
    p.phase = maybe<kind::Text>(payload, "phase");
    p.status = maybe<kind::Text>(payload, "status");
    p.processed = maybe<kind::Unsigned64>(payload, "processed");
    p.elapsedMs = maybe<kind::Unsigned64>(payload, "elapsedMs");
    // Takes the payload's leftovers; unknown members of the event itself are dropped.
    p.extras = rest(payload);
    return e;
}

Finding finding(json& v) {
    Finding f;
    f.id = take<kind::Text>(v, "id");
    f.title = take<kind::Text>(v, "title");
    f.path = maybe<kind::Text>(v, "path");
    f.category = take<kind::Text>(v, "category");
    f.action = take<kind::Word<FindingAction>>(v, "action");
    f.tier = take<kind::Word<FindingTier>>(v, "tier");
    f.bytes = take<kind::Unsigned64>(v, "bytes");
    f.bytesKnown = take<kind::Boolean>(v, "bytesKnown");
    // Absent identities and snapshots stay unset, while an incomplete one fails the whole finding.
    if (auto id = maybe<kind::Any>(v, "identity")) f.identity = identity(*id);
    if (auto s = maybe<kind::Any>(v, "snapshot")) f.snapshot = snapshot(*s);
    f.extras = rest(v);
    return f;
}

CleanupEntry cleanup_entry(json& v) {
    CleanupEntry e;
    e.id = take<kind::Text>(v, "id");
    e.job_id = take<kind::Text>(v, "job_id");
    e.original = take<kind::Text>(v, "original");
    e.trash = take<kind::Text>(v, "trash");
    // The expected snapshot is required, whereas the one for the trash may be absent.
    json expected = take<kind::Any>(v, "expected");
    e.expected = stored_snapshot(expected);
    if (auto s = maybe<kind::Any>(v, "trash_snapshot")) e.trash_snapshot = stored_snapshot(*s);
    e.state = take<kind::Word<CleanupState>>(v, "state");
    e.source_finding_id = maybe<kind::Text>(v, "source_finding_id");
    e.terminal_error = maybe<kind::Text>(v, "terminal_error");
    // Members without a field survive as text, so an entry with additional members is still
    // accepted.
    e.extras = rest(v);
    return e;
}

PreparedTool prepared_tool(json& v) {
    // Unknown members are ignored here and not kept, as there are no extras.
    PreparedTool t;
    t.jobId = take<kind::Text>(v, "jobId");
    t.findingId = take<kind::Text>(v, "findingId");
    return t;
}

SkippedRestore skipped_restore(json& v) {
    SkippedRestore s;
    s.id = take<kind::Text>(v, "id");
    s.reason = take<kind::Text>(v, "reason");
    return s;
}

HistoryItem history_item(json& v) {
    HistoryItem h;
    h.id = take<kind::Text>(v, "id");
    h.path = take<kind::Text>(v, "path");
    // Plain text here, so any word passes, unlike the state of a cleanup entry, which must be one
    // of a fixed set.
    h.state = maybe<kind::Text>(v, "state");
    h.bytes = maybe<kind::Unsigned64>(v, "bytes");
    h.trashPath = maybe<kind::Text>(v, "trashPath");
    h.extras = rest(v);
    return h;
}

HistorySession history_session(json& v) {
    HistorySession h;
    // Taken first, so an absent list is reported before a missing id, but mapped only further
    // down.
    json items = take<kind::Array>(v, "items");
    h.id = take<kind::Text>(v, "id");
    h.kind = maybe<kind::Text>(v, "kind");
    h.destination = maybe<kind::Text>(v, "destination");
    h.status = maybe<kind::Text>(v, "status");
    h.restorable = maybe<kind::Boolean>(v, "restorable");
    // A double, so whole and fractional numbers are both accepted.
    h.created = take<kind::Double>(v, "created");
    h.items = map_list(items, [](json& e) { return history_item(e); });
    h.awaitingBytes = take<kind::Unsigned64>(v, "awaitingBytes");
    h.awaitingBytesKnown = take<kind::Boolean>(v, "awaitingBytesKnown");
    h.unverifiedAwaitingBytes = maybe<kind::Unsigned64>(v, "unverifiedAwaitingBytes");
    h.actualReclaimedBytes = maybe<kind::Unsigned64>(v, "actualReclaimedBytes");
    h.extras = rest(v);
    return h;
}

}  // namespace reading

// ---- the public forms ---------------------------------------------------------

using reading::json;

// Checks only that the text is JSON. A text holding another kind of value succeeds here and fails
// at the first take().
Mapped<json> object(std::string_view text) {
    return reading::mapped([&] { return reading::parse(text); });
}

// Moves the member out of the caller's object, so a second take of the same key finds nothing.
template <class Kind>
Mapped<typename Kind::type> take(json& object, std::string_view key) {
    return reading::mapped([&] { return reading::take<Kind>(object, key); });
}
template <class Kind>
Mapped<std::optional<typename Kind::type>> optional(json& object, std::string_view key) {
    return reading::mapped([&] { return reading::maybe<Kind>(object, key); });
}

// The two templates are defined in this source file, so other sources can link only against the
// kinds instantiated below. A new kind needs a line of its own here.
#define OV_BRIDGE_KIND(K)                                               \
    template Mapped<typename K::type> take<K>(json&, std::string_view); \
    template Mapped<std::optional<typename K::type>> optional<K>(json&, std::string_view);
OV_BRIDGE_KIND(kind::Text)
OV_BRIDGE_KIND(kind::Unsigned64)
OV_BRIDGE_KIND(kind::Signed64)
OV_BRIDGE_KIND(kind::Unsigned32)
OV_BRIDGE_KIND(kind::Signed32)
OV_BRIDGE_KIND(kind::Double)
OV_BRIDGE_KIND(kind::Boolean)
OV_BRIDGE_KIND(kind::Any)
OV_BRIDGE_KIND(kind::Array)
OV_BRIDGE_KIND(kind::Texts)
#undef OV_BRIDGE_KIND

Mapped<std::string> rest(const json& object) {
    return reading::mapped([&] { return reading::rest(object); });
}

// Takes the value by copy or move because the readers empty it; a caller that passes an lvalue
// keeps its own intact.
#define OV_BRIDGE_MAPPER(Record, name)                                \
    Mapped<Record> name(json value) {                                 \
        return reading::mapped([&] { return reading::name(value); }); \
    }
OV_BRIDGE_MAPPER(FileIdentity, identity)
OV_BRIDGE_MAPPER(Snapshot, snapshot)
OV_BRIDGE_MAPPER(StoredSnapshot, stored_snapshot)
OV_BRIDGE_MAPPER(Checkpoint, checkpoint)
OV_BRIDGE_MAPPER(Event, event)
OV_BRIDGE_MAPPER(Finding, finding)
OV_BRIDGE_MAPPER(CleanupEntry, cleanup_entry)
OV_BRIDGE_MAPPER(PreparedTool, prepared_tool)
OV_BRIDGE_MAPPER(SkippedRestore, skipped_restore)
OV_BRIDGE_MAPPER(HistoryItem, history_item)
OV_BRIDGE_MAPPER(HistorySession, history_session)
#undef OV_BRIDGE_MAPPER

Mapped<std::vector<Finding>> findings(std::string_view text) {
    // One bad element fails the whole list; no partial result is returned.
    return reading::mapped([&] { return reading::map_array_text(text, [](json& e) { return reading::finding(e); }); });
}

// Reads the same plan as the cleanup operations, but the caller keeps the text, which therefore
// stays in memory beside the result.
Mapped<CleanupPlan> cleanup(std::string_view text) {
    return reading::mapped([&] {
        reading::Outer plan = reading::parse_outer(text, "entries");
        return reading::cleanup_plan(plan);
    });
}

namespace reading {

CleanupPlan cleanup_plan(Outer& plan) {
    CleanupPlan p;
    // Both lists may be absent. `entries` is also empty when the list was kept as raw text, which
    // is why mapped_list() gets the plan as well.
    auto entries = maybe<kind::Array>(plan.object, "entries");
    auto tools = maybe<kind::Array>(plan.object, "tools");
    p.cleanupJobId = maybe<kind::Text>(plan.object, "cleanupJobId");
    p.jobId = maybe<kind::Text>(plan.object, "jobId");
    p.entries = mapped_list(plan, entries, [](json& e) { return cleanup_entry(e); });
    // Without a tools member, p.tools keeps its initial value.
    if (tools) p.tools = map_list(*tools, [](json& e) { return prepared_tool(e); });
    // Last, after the named members are gone. Entries kept as raw text were never in the object,
    // so they do not appear here either.
    p.extras = rest(plan.object);
    return p;
}

}  // namespace reading

}  // namespace ov_bridge::api::dto
