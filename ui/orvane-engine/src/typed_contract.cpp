#include "orvane_engine/typed_contract.hpp"

#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_base/utf8.hpp"
#include "platform/channel/value_json.hpp"

namespace orvane_engine::typed_contract {

namespace {

using platform::channel::List;

constexpr std::size_t kMaxExtrasBytes = 16u << 20;
constexpr std::size_t kMaxDepth = 128;

// Builds values straight from the parser, keys in document order, under the
// size and nesting caps.
class ExtrasReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::string failure;

    bool null() override { return put(Value()); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(integer(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        return put(v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? integer(static_cast<std::int64_t>(v))
                       : Value::uint64(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value(Map{})); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(List{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        failure = std::string(e.what()) + " (at byte " + std::to_string(position) + ")";
        return false;
    }

private:
    static Value integer(std::int64_t v) {
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return Value(static_cast<std::int32_t>(v));
        return Value(v);
    }
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& top = *stack_.back();
        if (Map* m = top.get_map()) return &m->append(Value(key_), std::move(v));
        List& l = *top.get_list();
        l.push_back(std::move(v));
        return &l.back();
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            failure = "extras nest deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    std::vector<Value*> stack_;
    std::string key_;
};

// The plain JSON the engine writes, read in one pass without the general
// parser: text without \u escapes, numbers that fit, nesting well under the
// cap. Anything else answers false and is read again by ExtrasReader, so the
// values and the failures stay exactly that reader's.
class PlainReader {
public:
    explicit PlainReader(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

    // Appends the members of the top-level object to `out`, with room for
    // `more` entries after them; `overlap` tells whether one of them is
    // named in `typed`.
    bool members(Map& out, std::initializer_list<std::string_view> typed, std::size_t more, bool& overlap) {
        space();
        if (p_ == end_ || *p_ != '{') return false;
        out.reserve(out.size() + count_members() + more);
        ++p_;
        space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                std::string key;
                if (!string(key)) return false;
                for (std::string_view name : typed) overlap = overlap || key == name;
                Value value;
                if (!colon() || !this->value(value, 1)) return false;
                out.append(Value(std::move(key)), std::move(value));
                if (!next_member()) break;
            }
            if (p_ == end_ || *p_ != '}') return false;
            ++p_;
        }
        space();
        return p_ == end_;
    }

    // Reads the members of the top-level object into `values` when their
    // keys are the first `count` keys of `shape`, in order; false otherwise.
    bool values_for(const Map& shape, std::size_t count, std::vector<Value>& values) {
        values.clear();
        space();
        if (p_ == end_ || *p_ != '{') return false;
        ++p_;
        space();
        auto entry = shape.begin();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            std::string key;
            for (;;) {
                if (values.size() == count || !string(key)) return false;
                const std::string* expected = (entry++)->key.get_string();
                if (expected == nullptr || *expected != key) return false;
                if (!colon() || !value(values.emplace_back(), 1)) return false;
                if (!next_member()) break;
            }
            if (p_ == end_ || *p_ != '}') return false;
            ++p_;
        }
        space();
        return p_ == end_ && values.size() == count;
    }

private:
    static constexpr int kPlainDepth = 32;
    static constexpr std::ptrdiff_t kMaxSharedText = 4096;
    static constexpr std::size_t kMaxSharedObjects = 4096;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    struct Repeated {
        Map map;
        int depth = 0;
    };
    using RepeatedObjects = std::unordered_map<std::string, Repeated, TextHash, std::equal_to<>>;
    // Per thread: answers are read on the engine's thread and a helper.
    static RepeatedObjects& repeated_objects() {
        thread_local RepeatedObjects seen;
        return seen;
    }

    void space() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool colon() noexcept {
        space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        space();
        return true;
    }
    // After a member or an element: true past a comma, false at anything else.
    bool next_member() noexcept {
        space();
        if (p_ == end_ || *p_ != ',') return false;
        ++p_;
        space();
        return true;
    }
    // The members of the object at p_, counted from its commas, for one allocation.
    std::size_t count_members() const noexcept { return count_members(p_); }
    std::size_t count_members(const char* open) const noexcept {
        std::size_t commas = 0;
        int depth = 0;
        bool any = false;
        for (const char* q = open + 1; q < end_; ++q) {
            const char c = *q;
            if (c == '"') {
                for (++q; q < end_ && *q != '"'; ++q)
                    if (*q == '\\') ++q;
                any = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth-- == 0) break;
            } else if (c == ',' && depth == 0) {
                ++commas;
            }
        }
        return any ? commas + 1 : 0;
    }
    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }
    // Appends the text up to the next quote or backslash; false at a control character.
    bool run(std::string& out, bool& wide) {
        const char* start = p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20) return false;
            wide = wide || c >= 0x80;
            ++p_;
        }
        out.append(start, p_);
        return true;
    }
    bool string(std::string& out) {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        bool wide = false;
        out.clear();
        if (!run(out, wide)) return false;
        while (p_ != end_ && *p_ == '\\') {
            if (++p_ == end_) return false;
            switch (*p_) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: return false;  // \u and anything odd
            }
            ++p_;
            if (!run(out, wide)) return false;
        }
        if (p_ == end_) return false;
        ++p_;
        return !wide || !ov_base::utf8_error(out);
    }
    bool number(Value& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        bool real = false;
        if (p_ != end_ && *p_ == '.') {
            real = true;
            ++p_;
            const char* digits = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == digits) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            real = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* digits = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == digits) return false;
        }
        if (real) {
            double d = 0;
            const auto [at, error] = std::from_chars(start, p_, d);
            if (error != std::errc() || at != p_) return false;
            out = Value(d);
            return true;
        }
        if (*start == '-') {
            std::int64_t n = 0;
            const auto [at, error] = std::from_chars(start, p_, n);
            if (error != std::errc() || at != p_) return false;
            out = integer(n);
            return true;
        }
        std::uint64_t n = 0;
        const auto [at, error] = std::from_chars(start, p_, n);
        if (error != std::errc() || at != p_) return false;
        out = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? integer(static_cast<std::int64_t>(n))
                  : Value::uint64(n);
        return true;
    }
    // Where the value at p_ ends, found from its brackets and quotes only;
    // null when the text ends first.
    const char* end_of_value() const noexcept {
        int depth = 0;
        for (const char* q = p_; q < end_; ++q) {
            const char c = *q;
            if (c == '"') {
                for (++q; q < end_ && *q != '"'; ++q)
                    if (*q == '\\') ++q;
                if (q >= end_) return nullptr;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return q + 1;
            }
        }
        return nullptr;
    }
    // An object in a list, such as one of a finding's parent folders: the
    // same text in thousands of findings, read once and then shared.
    bool repeated_object(Value& out, int depth) {
        const char* end = end_of_value();
        if (end == nullptr || end - p_ > kMaxSharedText) return value(out, depth);
        RepeatedObjects& seen = repeated_objects();
        const std::string_view text(p_, static_cast<std::size_t>(end - p_));
        // read no shallower than here: the depth limit would have passed it too
        if (auto it = seen.find(text); it != seen.end() && it->second.depth >= depth) {
            out = Value(it->second.map);
            p_ = end;
            return true;
        }
        if (!value(out, depth)) return false;
        if (seen.size() >= kMaxSharedObjects) seen.clear();
        out = Value(Map::shared(std::move(*out.get_map())));
        seen.insert_or_assign(std::string(text), Repeated{*out.get_map(), depth});
        return true;
    }

    bool value(Value& out, int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = Value(std::move(s));
                return true;
            }
            case 't': return literal("true") && (out = Value(true), true);
            case 'f': return literal("false") && (out = Value(false), true);
            case 'n': return literal("null") && (out = Value(), true);
            case '{': {
                if (depth >= kPlainDepth) return false;
                ++p_;
                space();
                out = Value(Map{});
                Map& m = *out.get_map();
                if (p_ != end_ && *p_ == '}') return ++p_, true;
                m.reserve(count_members(p_ - 1));
                for (;;) {
                    std::string key;
                    Value v;
                    if (!string(key) || !colon() || !value(v, depth + 1)) return false;
                    m.append(Value(std::move(key)), std::move(v));
                    if (!next_member()) break;
                }
                if (p_ == end_ || *p_ != '}') return false;
                return ++p_, true;
            }
            case '[': {
                if (depth >= kPlainDepth) return false;
                ++p_;
                space();
                out = Value(List{});
                List& l = *out.get_list();
                if (p_ != end_ && *p_ == ']') return ++p_, true;
                for (;;) {
                    Value& element = l.emplace_back();
                    if (p_ != end_ && *p_ == '{' ? !repeated_object(element, depth + 1) : !value(element, depth + 1))
                        return false;
                    if (!next_member()) break;
                }
                if (p_ == end_ || *p_ != ']') return false;
                return ++p_, true;
            }
            default: return number(out);
        }
    }
    static Value integer(std::int64_t v) {
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return Value(static_cast<std::int32_t>(v));
        return Value(v);
    }

    const char* p_;
    const char* end_;
};

// The record's extras as the start of its map, with room for the `more`
// typed keys it will get (an exact size keeps a finding's map in the
// allocator's small blocks); `overlap` tells whether a typed key is among
// them, so that the typed keys can be appended without a search when not.
Map extras_for(std::string_view extras, std::initializer_list<std::string_view> typed, std::size_t more,
               bool& overlap) {
    Map m;
    overlap = false;
    if (extras.size() <= kMaxExtrasBytes) {
        PlainReader plain(extras);
        if (plain.members(m, typed, more, overlap)) return m;
    }
    m = _extras(extras);
    m.reserve(m.size() + more);
    overlap = !m.empty();
    return m;
}

// Sets the typed keys of one record: appended when no extras key has their
// names, set over the extras otherwise.
class Typed {
public:
    Typed(Map& m, bool overlap) noexcept : m_(m), overlap_(overlap) {}
    void put(std::string_view key, Value v) {
        if (overlap_) m_.set(key, std::move(v));
        else m_.append(Value(key), std::move(v));
    }
    template <class T, class F>
    void put_if(std::string_view key, const std::optional<T>& v, F convert) {
        if (v) put(key, convert(*v));
    }

private:
    Map& m_;
    bool overlap_;
};

Value text(const std::string& v) { return Value(v); }
template <class T>
Value strings(const dto::List<T>& list) {
    List out;
    out.reserve(list.size());
    for (const auto& s : list) out.emplace_back(s);
    return Value(std::move(out));
}
template <class C, class T>
Value maps(const dto::List<T>& list) {
    List out;
    out.reserve(list.size());
    for (const auto& item : list) out.emplace_back(C::toPlatformMap(item));
    return Value(std::move(out));
}
template <class T, class F>
void set_if(Map& m, std::string_view key, const std::optional<T>& v, F convert) {
    if (v) m.set(key, convert(*v));
}
template <class T, class F>
Value or_null(const std::optional<T>& v, F convert) {
    return v ? convert(*v) : Value();
}
Value u64(std::uint64_t v) { return _u64(v); }

}  // namespace

Map _extras(std::string_view extras) {
    if (extras.size() > kMaxExtrasBytes)
        throw ContractError("extras of " + std::to_string(extras.size()) + " bytes are past the cap");
    ExtrasReader reader;
    const bool ok = nlohmann::json::sax_parse(extras.begin(), extras.end(), &reader,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) throw ContractError(reader.failure.empty() ? "extras are not JSON" : reader.failure);
    Map* map = reader.root.get_map();
    if (map == nullptr) throw ContractError("extras must be a JSON object");
    return std::move(*map);
}

Value _u64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::int64(static_cast<std::int64_t>(value));
    return Value::uint64(value);
}

std::string _cleanupState(dto::CleanupState state) { return std::string(dto::word(state)); }

std::string value_text(const Value& value) {
    if (value.is_null()) return "null";
    if (const bool* b = value.get_bool()) return *b ? "true" : "false";
    if (const std::uint64_t* u = value.get_uint64()) return std::to_string(*u);
    if (auto n = value.get_int()) return std::to_string(*n);
    if (const std::string* s = value.get_string()) return *s;
    auto json = platform::channel::to_json(value);
    return json ? json->dump() : std::string();
}

dto::PhotoSelectionMember selectionMember(const Map& member) {
    dto::PhotoSelectionMember out;
    const auto flag = [&](std::string_view key) {
        const Value* v = member.find(key);
        return v != nullptr && v->get_bool() != nullptr && *v->get_bool();
    };
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const Value* v = member.find(key);
        if (v == nullptr) return std::nullopt;
        auto n = v->get_number();
        if (!n) throw ContractError("member \"" + std::string(key) + "\" must be a number");
        return n;
    };
    if (const Value* id = member.find("id")) out.assetId = value_text(*id);
    else if (const Value* asset = member.find("assetId")) out.assetId = value_text(*asset);
    out.favorite = flag("favorite");
    out.score = number("score");
    if (!out.score)
        if (const Value* quality = member.find("quality"))
            if (auto n = quality->get_number()) out.score = n;
    out.diversity = number("diversity");
    out.protected_ = flag("protected");
    out.globalKeeperAnchor = flag("globalKeeperAnchor");
    out.utilityOnly = flag("utilityOnly");
    out.qualityOnly = flag("qualityOnly");
    return out;
}

// The maps without extras start empty: their keys are appended, never searched for.
Map ScanSummaryContract::toPlatformMap(const dto::ScanSummary& r) {
    Map m;
    m.reserve(13);
    m.append("files", u64(r.files));
    m.append("directories", u64(r.directories));
    m.append("skipped", u64(r.skipped));
    m.append("bytesRead", u64(r.bytesRead));
    m.append("partialHashes", u64(r.partialHashes));
    m.append("fullHashes", u64(r.fullHashes));
    m.append("cacheHits", u64(r.cacheHits));
    m.append("partialCacheHits", u64(r.partialCacheHits));
    m.append("duplicateGroups", u64(r.duplicateGroups));
    m.append("elapsedMs", u64(r.elapsedMs));
    m.append("cancelled", r.cancelled);
    m.append("coverageComplete", r.coverageComplete);
    m.append("metadataBytes", u64(r.metadataBytes));
    return m;
}

Map EventPayloadContract::toPlatformMap(const dto::EventPayload& r) {
    bool overlap = false;
    Map m = extras_for(r.extras,
                       {"type", "bytesRead", "total", "summary", "jobId", "phase", "status", "processed", "elapsedMs"},
                       1 + r.bytesRead.has_value() + r.total.has_value() + r.summary.has_value() +
                           r.jobId.has_value() + r.phase.has_value() + r.status.has_value() +
                           r.processed.has_value() + r.elapsedMs.has_value(),
                       overlap);
    Typed t(m, overlap);
    t.put("type", text(r.type));
    t.put_if("bytesRead", r.bytesRead, u64);
    t.put_if("total", r.total, u64);
    t.put_if("summary", r.summary, [](const auto& s) { return Value(ScanSummaryContract::toPlatformMap(s)); });
    t.put_if("jobId", r.jobId, text);
    t.put_if("phase", r.phase, text);
    t.put_if("status", r.status, text);
    t.put_if("processed", r.processed, u64);
    t.put_if("elapsedMs", r.elapsedMs, u64);
    return m;
}

// Every value of an identity is an int64 unless an unsigned one is past the
// signed range: a copy of one made map takes its keys without building them,
// and the numbers are stored in place.
Map FileIdentityContract::toPlatformMap(const dto::FileIdentity& r) {
    static const Map shape = [] {
        Map m;
        m.reserve(10);
        for (const char* key :
             {"device", "inode", "mode", "flags", "links", "size", "modified", "nanos", "changed", "changeNanos"})
            m.append(key, Value::int64(0));
        return m;
    }();
    Map m = shape;
    auto entry = m.begin();
    const auto put = [&entry](auto n) {
        Value& v = (entry++)->value;
        if constexpr (std::is_same_v<decltype(n), std::uint64_t>) {
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                v = Value::uint64(n);
                return;
            }
        }
        *v.get_int64() = static_cast<std::int64_t>(n);
    };
    put(r.device);
    put(r.inode);
    put(r.mode);
    put(r.flags);
    put(r.links);
    put(r.size);
    put(r.modified);
    put(r.nanos);
    put(r.changed);
    put(r.changeNanos);
    return m;
}

namespace {

Map snapshot_map(const dto::Snapshot& r, Map root) {
    Map m;
    m.reserve(4);
    m.append("root", std::move(root));
    m.append("fingerprint", text(r.fingerprint));
    m.append("bytes", u64(r.bytes));
    m.append("count", u64(r.count));
    return m;
}

}  // namespace

Map SnapshotContract::toPlatformMap(const dto::Snapshot& r) {
    return snapshot_map(r, FileIdentityContract::toPlatformMap(r.root));
}

namespace {

// A file's snapshot has the file itself as its root: the finding's identity
// map and the snapshot's root then share one set of entries.
struct IdentityMaps {
    Map identity;
    Map snapshot;
};
IdentityMaps identity_maps(const dto::Finding& r) {
    IdentityMaps out;
    if (r.identity) out.identity = FileIdentityContract::toPlatformMap(*r.identity);
    if (r.snapshot) {
        if (r.identity && r.snapshot->root == *r.identity) {
            out.identity = Map::shared(std::move(out.identity));
            out.snapshot = snapshot_map(*r.snapshot, out.identity);
        } else {
            out.snapshot = SnapshotContract::toPlatformMap(*r.snapshot);
        }
    }
    return out;
}

// Setters of a value in place that keep its storage when it already holds
// the kind; any other kind is replaced. A text equal to the one held keeps
// it: the last finding of a shape left its texts there, and a finding that
// repeats one shares it.
void put_text(Value& v, std::string&& text) {
    if (const std::string* s = std::as_const(v).get_string(); s == nullptr || *s != text) v = Value(std::move(text));
}
void put_text(Value& v, std::string_view text) {
    if (const std::string* s = std::as_const(v).get_string(); s == nullptr || *s != text) v = Value(text);
}
// Any other value taken from the record's extras: kept when equal.
void put_read(Value& v, Value&& read) {
    if (!(v == read)) v = std::move(read);
}
void put_u64(Value& v, std::uint64_t n) {
    auto* stored = v.get_int64();
    if (stored != nullptr && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        *stored = static_cast<std::int64_t>(n);
    else
        v = u64(n);
}
void put_bool(Value& v, bool b) {
    if (auto* stored = v.get_bool()) *stored = b;
    else v = Value(b);
}
void put_map(Value& v, Map&& m) {
    if (Map* stored = v.get_map()) *stored = std::move(m);
    else v = Value(std::move(m));
}

constexpr unsigned optional_fields(const dto::Finding& r) {
    return (r.path ? 1u : 0u) | (r.identity ? 2u : 0u) | (r.snapshot ? 4u : 0u);
}

// The keys of the last few finding maps made on this thread whose extras
// hold no typed key, with the last values of each (maps left empty): a
// finding whose extras have the same keys in the same order, and the same
// optional fields, starts from a copy of one and has its values set in
// place, far cheaper than appending entry by entry; the values it repeats
// it shares with the findings before it.
struct FindingShape {
    Map map;
    std::size_t extras = 0;
    unsigned optionals = 0;
    bool known = false;

    // Holds the texts and lists of the map just made, for the next finding
    // of this shape to share where it repeats them.
    void keep_texts(const Map& made) {
        auto entry = map.begin();
        for (const auto& made_entry : made) {
            Value& kept = (entry++)->value;
            if (made_entry.value.is_string() || made_entry.value.is_list()) kept = made_entry.value;
        }
    }
};

struct FindingShapes {
    std::array<FindingShape, 4> shapes;
    std::size_t next = 0;
    std::vector<Value> values;  // the extras values being read

    // Replaces the oldest shape with that of `made`.
    void remember(const Map& made, std::size_t extras_count, unsigned fields) {
        FindingShape& shape = shapes[next];
        next = (next + 1) % shapes.size();
        shape.map = Map();
        shape.map.reserve(made.size());
        for (const auto& entry : made) {
            const Value& v = entry.value;
            // maps are made anew for each finding; texts, lists and the rest are shared when repeated
            Value kept = v.is_map() ? Value(Map()) : v;
            shape.map.append(entry.key, std::move(kept));
        }
        shape.extras = extras_count;
        shape.optionals = fields;
        shape.known = true;
    }
};

// One for the maps made from kept records and those made from records given up.
FindingShapes& finding_shapes() {
    thread_local FindingShapes shapes;
    return shapes;
}

// Findings arrive by the ten thousand: one allocation for the map, no search
// for a typed key unless the extras hold one, and the record's texts moved
// when the record is not needed afterwards.
template <class R>
Map finding_map(R&& r) {
    auto give = [](auto& field) {
        if constexpr (std::is_const_v<std::remove_reference_t<R>>) return std::string(field);
        else return std::string(std::move(field));
    };
    FindingShapes& shapes = finding_shapes();
    const unsigned fields = optional_fields(r);
    for (FindingShape& shape : shapes.shapes) {
        if (!shape.known || shape.optionals != fields || r.extras.size() > kMaxExtrasBytes) continue;
        if (PlainReader(r.extras).values_for(shape.map, shape.extras, shapes.values)) {
            Map m = shape.map;
            auto entry = m.begin();
            for (Value& v : shapes.values) put_read((entry++)->value, std::move(v));
            put_text((entry++)->value, give(r.id));
            put_text((entry++)->value, give(r.title));
            put_text((entry++)->value, give(r.category));
            put_text((entry++)->value, dto::word(r.action));
            put_text((entry++)->value, dto::word(r.tier));
            put_u64((entry++)->value, r.bytes);
            put_bool((entry++)->value, r.bytesKnown);
            if (r.path) put_text((entry++)->value, give(*r.path));
            IdentityMaps maps = identity_maps(r);
            if (r.identity) put_map((entry++)->value, std::move(maps.identity));
            if (r.snapshot) put_map((entry++)->value, std::move(maps.snapshot));
            shape.keep_texts(m);
            return m;
        }
    }
    bool overlap = false;
    Map m = extras_for(r.extras,
                       {"id", "title", "category", "action", "tier", "bytes", "bytesKnown", "path", "identity",
                        "snapshot"},
                       7 + r.path.has_value() + r.identity.has_value() + r.snapshot.has_value(), overlap);
    const std::size_t extras_count = m.size();
    Typed t(m, overlap);
    t.put("id", give(r.id));
    t.put("title", give(r.title));
    t.put("category", give(r.category));
    t.put("action", Value(dto::word(r.action)));
    t.put("tier", Value(dto::word(r.tier)));
    t.put("bytes", u64(r.bytes));
    t.put("bytesKnown", r.bytesKnown);
    if (r.path) t.put("path", give(*r.path));
    IdentityMaps maps = identity_maps(r);
    if (r.identity) t.put("identity", std::move(maps.identity));
    if (r.snapshot) t.put("snapshot", std::move(maps.snapshot));
    if (!overlap) shapes.remember(m, extras_count, fields);
    return m;
}

}  // namespace

Map FindingContract::toPlatformMap(const dto::Finding& r) { return finding_map(r); }
Map FindingContract::toPlatformMap(dto::Finding&& r) { return finding_map(std::move(r)); }

Map ResumableScanContract::toPlatformMap(const dto::ResumableScan& r) {
    Map m;
    m.set("jobId", text(r.jobId));
    m.set("status", text(r.status));
    m.set("roots", strings(r.roots));
    m.set("updatedMs", u64(r.updatedMs));
    m.set("requiresFreshEnumeration", r.requiresFreshEnumeration);
    m.set("resumeAvailable", r.resumeAvailable);
    return m;
}

Map HistoryItemContract::toPlatformMap(const dto::HistoryItem& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("path", text(r.path));
    m.set("state", or_null(r.state, text));
    m.set("bytes", or_null(r.bytes, u64));
    set_if(m, "trashPath", r.trashPath, text);
    return m;
}

Map HistoryContract::toPlatformMap(const dto::HistorySession& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("created", Value(r.created));
    set_if(m, "kind", r.kind, text);
    set_if(m, "destination", r.destination, text);
    set_if(m, "status", r.status, text);
    set_if(m, "restorable", r.restorable, [](bool b) { return Value(b); });
    m.set("items", maps<HistoryItemContract>(r.items));
    m.set("awaitingBytes", u64(r.awaitingBytes));
    m.set("awaitingBytesKnown", r.awaitingBytesKnown);
    m.set("unverifiedAwaitingBytes", or_null(r.unverifiedAwaitingBytes, u64));
    m.set("actualReclaimedBytes", or_null(r.actualReclaimedBytes, u64));
    return m;
}

Map StoredIdentityContract::toPlatformMap(const dto::StoredIdentity& r) {
    Map m;
    m.set("device", u64(r.device));
    m.set("inode", u64(r.inode));
    m.set("mode", Value(r.mode));
    m.set("links", u64(r.links));
    m.set("size", u64(r.size));
    m.set("modified_ns", text(r.modified_ns));
    m.set("changed_ns", text(r.changed_ns));
    return m;
}

Map StoredSnapshotContract::toPlatformMap(const dto::StoredSnapshot& r) {
    Map m;
    m.set("identity", StoredIdentityContract::toPlatformMap(r.identity));
    m.set("fingerprint", text(r.fingerprint));
    m.set("allocated_bytes", u64(r.allocated_bytes));
    m.set("entries", u64(r.entries));
    return m;
}

Map CleanupEntryContract::toPlatformMap(const dto::CleanupEntry& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("job_id", text(r.job_id));
    m.set("original", text(r.original));
    m.set("trash", text(r.trash));
    m.set("expected", StoredSnapshotContract::toPlatformMap(r.expected));
    m.set("trash_snapshot",
          or_null(r.trash_snapshot, [](const auto& s) { return Value(StoredSnapshotContract::toPlatformMap(s)); }));
    m.set("state", Value(_cleanupState(r.state)));
    m.set("source_finding_id", or_null(r.source_finding_id, text));
    m.set("terminal_error", or_null(r.terminal_error, text));
    return m;
}

Map RecoveryContract::toPlatformMap(const dto::Recovery& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    set_if(m, "kind", r.kind, text);
    set_if(m, "status", r.status, text);
    set_if(m, "restorable", r.restorable, [](bool b) { return Value(b); });
    m.set("items", maps<CleanupEntryContract>(r.items));
    m.set("awaitingBytes", u64(r.awaitingBytes));
    m.set("awaitingBytesKnown", r.awaitingBytesKnown);
    m.set("unverifiedAwaitingBytes", or_null(r.unverifiedAwaitingBytes, u64));
    m.set("actualReclaimedBytes", or_null(r.actualReclaimedBytes, u64));
    return m;
}

Map ToolReceiptContract::toPlatformMap(const dto::ToolReceipt& r) {
    Map m;
    m.set("jobId", text(r.jobId));
    m.set("findingId", text(r.findingId));
    m.set("state", Value(dto::word(r.state)));
    m.set("exitStatus", Value(r.exitStatus));
    m.set("remainingKnown", r.remainingKnown);
    m.set("remainingSnapshot",
          or_null(r.remainingSnapshot, [](const auto& s) { return Value(SnapshotContract::toPlatformMap(s)); }));
    m.set("emptyContents", r.emptyContents);
    m.set("error", or_null(r.error, text));
    m.set("recovery", text(r.recovery));
    m.set("awaitingTrash", r.awaitingTrash);
    m.set("requiresAttention", r.requiresAttention);
    return m;
}

Map CleanupPlanContract::toPlatformMap(const dto::CleanupPlan& r) {
    Map m = _extras(r.extras);
    set_if(m, "cleanupJobId", r.cleanupJobId, text);
    set_if(m, "jobId", r.jobId, text);
    m.set("entries", maps<CleanupEntryContract>(r.entries));
    List tools;
    tools.reserve(r.tools.size());
    for (const auto& t : r.tools) tools.emplace_back(Map{{Value("jobId"), text(t.jobId)}, {Value("findingId"), text(t.findingId)}});
    m.set("tools", Value(std::move(tools)));
    return m;
}

Map RestorePlanContract::toPlatformMap(const dto::RestorePlan& r) {
    Map m;
    m.set("sessionId", text(r.sessionId));
    m.set("entries", maps<CleanupEntryContract>(r.entries));
    List skipped;
    skipped.reserve(r.skipped.size());
    for (const auto& s : r.skipped) skipped.emplace_back(Map{{Value("id"), text(s.id)}, {Value("reason"), text(s.reason)}});
    m.set("skipped", Value(std::move(skipped)));
    m.set("requiresNativeNoReplaceMove", r.requiresNativeNoReplaceMove);
    return m;
}

Map CheckpointContract::toPlatformMap(const dto::Checkpoint& r) {
    Map m;
    m.set("job_id", text(r.job_id));
    m.set("revision", u64(r.revision));
    m.set("revalidation_required", r.revalidation_required);
    Map payload = _extras(r.extras);
    if (!r.roots.empty()) payload.set("roots", strings(r.roots));
    set_if(payload, "processed", r.processed, u64);
    m.set("payload", Value(std::move(payload)));
    return m;
}

Map ResumeContract::toPlatformMap(const dto::ResumeResult& r) {
    Map m = _extras(r.extras);
    m.set("checkpoint", CheckpointContract::toPlatformMap(r.checkpoint));
    set_if(m, "mode", r.mode, text);
    set_if(m, "jobId", r.jobId, text);
    set_if(m, "eventCursor", r.eventCursor, u64);
    m.set("workerStarted", r.workerStarted);
    m.set("roots", strings(r.roots));
    m.set("nativeStartRequired", r.nativeStartRequired);
    m.set("requiresRevalidation", r.requiresRevalidation);
    return m;
}

}  // namespace orvane_engine::typed_contract
