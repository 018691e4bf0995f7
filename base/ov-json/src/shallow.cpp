#include "ov_json/shallow.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"

namespace ov_json {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The binary subtype of a raw value: its kind in the low byte, its nesting above.
constexpr std::uint64_t subtype_of(RawKind kind, std::size_t levels) {
    return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(levels) << 8);
}

// One byte of a canonical quoted key's content at `i`, escapes decoded.
unsigned char key_byte(std::string_view q, std::size_t& i) {
    const unsigned char c = static_cast<unsigned char>(q[i++]);
    if (c != '\\') return c;
    switch (q[i++]) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': {  // only \u00XX in canonical text
            auto hex = [](char h) { return static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10); };
            const unsigned v = hex(q[i + 2]) << 4 | hex(q[i + 3]);
            i += 4;
            return static_cast<unsigned char>(v);
        }
        default: return static_cast<unsigned char>(q[i - 1]);  // '"' or '\\'
    }
}

// Where the canonical quoted text that opens `text` ends, past its quote.
std::size_t quoted_end(std::string_view text) {
    std::size_t i = 1;
    while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return i + 1;
}

// How deep the containers of a canonical text nest, the outermost included.
std::size_t nesting_of(std::string_view text) {
    std::size_t depth = 0, most = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"')
            i += quoted_end(text.substr(i)) - 1;
        else if (c == '{' || c == '[')
            most = std::max(most, ++depth);
        else if (c == '}' || c == ']')
            --depth;
    }
    return most;
}

// Byte order of the decoded keys, as the tree's std::map orders them; both
// are canonical quoted texts, `plain` when neither holds an escape.
int compare_keys(std::string_view a, std::string_view b, bool plain) {
    if (plain) {
        // without escapes the quoted bytes are the key's bytes; most keys differ at their first
        if (a.size() > 2 && b.size() > 2 && a[1] != b[1])
            return static_cast<unsigned char>(a[1]) < static_cast<unsigned char>(b[1]) ? -1 : 1;
        const int c = a.substr(1, a.size() - 2).compare(b.substr(1, b.size() - 2));
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    std::size_t i = 1, j = 1;  // past the opening quotes
    const std::size_t a_end = a.size() - 1, b_end = b.size() - 1;
    while (i < a_end && j < b_end) {
        const unsigned char x = key_byte(a, i), y = key_byte(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a_end) return 1;
    if (j < b_end) return -1;
    return 0;
}

// Whether a well-formed scalar's text is already its canonical form: a string
// without escapes, a literal, or an integer short enough for either kind that
// is not "-0".
bool canonical_scalar(std::string_view raw) {
    const char c = raw.front();
    if (c == '"') return raw.find('\\') == std::string_view::npos;
    if (c == 't' || c == 'f' || c == 'n') return true;
    if (raw.size() > 18 || raw == "-0") return false;
    for (std::size_t i = c == '-' ? 1 : 0; i < raw.size(); ++i)
        if (raw[i] < '0' || raw[i] > '9') return false;
    return true;
}

// Writes the canonical text of values as the reader takes them in, in the
// reader's own order, so every failure is the one parse_value reports.
class Canon {
public:
    // One member's text, `"key":value`, in the output.
    struct Member {
        std::uint32_t begin, end;
        std::uint32_t levels;    // how deep the member's value nests, itself included
        std::uint32_t key_size;  // of the quoted key at `begin`
        bool plain;              // the key holds no escape
    };

    Canon(Reader& r, Bytes& out) : r_(r), out_(out) {}

    std::size_t levels() const { return most_; }

    void value() {
        const char c = r_.peek();
        if (c == '{')
            (void)object();
        else if (c == '[')
            array();
        else
            scalar();
    }

    void array() {
        r_.begin_array();
        const Level level(*this);
        out_.push_back('[');
        bool first = true;
        while (r_.next_element()) {
            if (!first) out_.push_back(',');
            first = false;
            value();
        }
        out_.push_back(']');
    }

    // Members end up in key order, a repeated key keeping its last value as
    // the tree does; answers where each member's text now lies.
    // The answer is this depth's own list, good until the next object this deep.
    std::vector<Member>& object() {
        r_.begin_object();
        const std::size_t outer = most_;  // the nesting met before this object
        const Level level(*this);
        const std::size_t open = out_.size();
        out_.push_back('{');
        if (levels_.size() < depth_) levels_.resize(depth_);
        std::vector<Member>& members = levels_[depth_ - 1];  // reused: one allocation per depth, not per object
        members.clear();
        bool ordered = true;
        std::string_view written;
        std::unordered_set<std::string> seen;
        while (r_.next_member_quoted(written)) {
            // without escapes, the key as written is already its canonical text
            std::string_view quoted = written;
            const bool escaped = written.find('\\') != std::string_view::npos;
            if (escaped) {
                text_.clear();
                (void)append_quoted(text_, decoded(written));  // the reader hands out UTF-8 only
                quoted = text_;
            }
            const bool plain = !escaped || quoted.find('\\') == std::string_view::npos;
            // a key above every earlier one of an ordered object repeats none of them
            const bool ascending = ordered && (members.empty() || compare_keys(key_of(members.back()), quoted,
                                                                              plain && members.back().plain) < 0);
            if (r_.refuses_repeated_keys() && !ascending && repeated(members, seen, quoted))
                r_.fail("duplicate field `" + decoded(written) + "`");
            if (!ascending) ordered = false;
            if (!members.empty()) out_.push_back(',');
            const std::size_t begin = out_.size();
            put(quoted);
            out_.push_back(':');
            const std::size_t most = most_;
            most_ = depth_;
            value();
            const auto levels = static_cast<std::uint32_t>(most_ - depth_);
            most_ = std::max(most, most_);
            if (out_.size() > std::numeric_limits<std::uint32_t>::max()) r_.fail("value too large to keep");
            members.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(out_.size()), levels,
                               static_cast<std::uint32_t>(quoted.size()), plain});
        }
        if (!ordered && reorder(open, members)) {
            // A dropped value's depth no longer counts: only what is written does.
            std::size_t deepest = 0;
            for (const Member& m : members) deepest = std::max<std::size_t>(deepest, m.levels);
            most_ = std::max(outer, depth_ + deepest);
        }
        out_.push_back('}');
        return members;
    }

    // Whether `quoted` (canonical: one text per key) was met before in this
    // object; `seen` holds its keys once it has many.
    bool repeated(const std::vector<Member>& members, std::unordered_set<std::string>& seen, std::string_view quoted) {
        constexpr std::size_t kScanned = 16;
        if (members.size() < kScanned) {
            for (const Member& m : members)
                if (key_of(m) == quoted) return true;
            return false;
        }
        if (seen.size() < members.size())  // the keys of an ascending start were never added
            for (const Member& m : members) seen.emplace(key_of(m));
        return !seen.emplace(quoted).second;
    }

    void scalar() {
        // Checked as the full parser checks it; most scalars are canonical as written.
        const std::string_view raw = r_.raw_value();
        if (canonical_scalar(raw)) {
            put(raw);
            return;
        }
        Reader again(raw);
        nlohmann::json v;
        again.read_value(v);
        scalar_.out.clear();
        scalar_.value(v);
        put(scalar_.out);
    }

    std::string_view span(std::size_t begin, std::size_t end) const {
        return {reinterpret_cast<const char*>(out_.data()) + begin, end - begin};
    }
    std::string_view key_of(const Member& m) const { return span(m.begin, m.begin + m.key_size); }
    std::string_view value_of(const Member& m) const { return span(m.begin + m.key_size + 1, m.end); }
    // the key of a member as the reader decodes it
    static std::string decoded(std::string_view quoted) { return Reader(quoted).read_string(); }

private:
    struct Level {
        Canon& c;
        explicit Level(Canon& c) : c(c) { c.most_ = std::max(c.most_, ++c.depth_); }
        ~Level() { --c.depth_; }
    };

    void put(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

    // Sorts the members by key and drops all but the last of equal keys;
    // answers whether any was dropped.
    bool reorder(std::size_t open, std::vector<Member>& members) {
        const auto compare = [&](const Member& a, const Member& b) {
            return compare_keys(key_of(a), key_of(b), a.plain && b.plain);
        };
        const auto less = [&](const Member& a, const Member& b) { return compare(a, b) < 0; };
        constexpr std::size_t kInsertionSorted = 24;
        if (members.size() <= kInsertionSorted) {
            // stable as well, without the merge sort's buffer for the many small objects
            for (std::size_t i = 1; i < members.size(); ++i) {
                const Member m = members[i];
                std::size_t j = i;
                for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
                members[j] = m;
            }
        } else {
            std::stable_sort(members.begin(), members.end(), less);
        }
        Bytes& sorted = sorted_;  // reused: objects are reordered one at a time, innermost first
        sorted.clear();
        sorted.reserve(out_.size() - open);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // of equal keys, in input order after the stable sort, the last one counts
            if (i + 1 < members.size() && compare(members[i], members[i + 1]) == 0) continue;
            if (kept > 0) sorted.push_back(',');
            const Member m = members[i];
            const auto base = static_cast<std::uint32_t>(open + 1 + sorted.size());
            sorted.insert(sorted.end(), out_.begin() + m.begin, out_.begin() + m.end);
            members[kept++] = {base, base + (m.end - m.begin), m.levels, m.key_size, m.plain};
        }
        const bool dropped = kept < members.size();
        members.resize(kept);
        out_.resize(open + 1);
        out_.insert(out_.end(), sorted.begin(), sorted.end());
        return dropped;
    }

    Reader& r_;
    Bytes& out_;
    Writer scalar_;
    std::string text_;
    Bytes sorted_;
    std::deque<std::vector<Member>> levels_;  // growing keeps the outer levels in place
    std::size_t depth_ = 0;
    std::size_t most_ = 0;
};

// How far a value's containers are built: only the outermost object, or none.
enum class Built { Outermost, Nothing };

std::expected<nlohmann::json, std::string> shallow(std::string_view text, Limits limits, bool carry,
                                                   std::span<const std::string_view> keep,
                                                   Built built = Built::Outermost) {
    if (text.size() > limits.max_bytes)
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                               std::to_string(limits.max_bytes));
    try {
        Reader r(text, limits.max_nesting);
        r.refuse_repeated_keys(limits.repeated_keys == RepeatedKeys::Refuse);
        nlohmann::json result;
        const char c = r.peek();
        if (c != '{' && c != '[') {
            r.read_value(result);
            r.finish();
            return result;
        }
        Bytes out;
        out.reserve(text.size());  // canonical text is rarely longer
        Canon canon(r, out);
        // an outermost array is raw as a whole, as is anything built not at all
        if (c == '[' || built == Built::Nothing) {
            const RawKind kind = c == '[' ? RawKind::Array : RawKind::Object;
            canon.value();
            r.finish();
            return nlohmann::json::binary(std::move(out), subtype_of(kind, canon.levels()));
        }
        const auto& members = canon.object();
        r.finish();
        result = nlohmann::json::object();
        for (const auto& m : members) {
            Reader key_reader(canon.key_of(m));
            std::string key = key_reader.read_string();
            if (carry && std::find(keep.begin(), keep.end(), key) == keep.end()) continue;
            const std::string_view value = canon.value_of(m);
            auto& slot = result[std::move(key)];
            if (value.front() == '{' || value.front() == '[') {
                slot = raw_value(value, value.front() == '{' ? RawKind::Object : RawKind::Array, m.levels);
            } else {
                Reader scalar_reader(value);
                scalar_reader.read_value(slot);
            }
        }
        if (carry) {
            const std::size_t levels = canon.levels();
            result[std::string(kCarriedTextKey)] =
                nlohmann::json::binary(std::move(out), subtype_of(RawKind::Object, levels));
        }
        return result;
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

nlohmann::json raw_value(std::string_view canonical, RawKind kind, std::size_t levels) {
    return nlohmann::json::binary(Bytes(canonical.begin(), canonical.end()), subtype_of(kind, levels));
}

std::expected<nlohmann::json, std::string> carried_value(std::string_view canonical) {
    if (!canonical.empty() && (canonical.front() == '{' || canonical.front() == '['))
        return raw_value(canonical, canonical.front() == '{' ? RawKind::Object : RawKind::Array, nesting_of(canonical));
    return parse_value(canonical, {.max_bytes = canonical.size()});
}

std::optional<RawKind> raw_kind(const nlohmann::json& v) noexcept {
    if (!v.is_binary() || !v.get_binary().has_subtype()) return std::nullopt;
    const auto kind = v.get_binary().subtype() & 0xFF;
    if (kind == static_cast<std::uint64_t>(RawKind::Array)) return RawKind::Array;
    if (kind == static_cast<std::uint64_t>(RawKind::Object)) return RawKind::Object;
    return std::nullopt;
}

std::size_t raw_levels(const nlohmann::json& v) noexcept {
    return raw_kind(v) ? static_cast<std::size_t>(v.get_binary().subtype() >> 8) : 0;
}

std::string_view raw_text(const nlohmann::json& v) noexcept {
    if (!raw_kind(v)) return {};
    const auto& bytes = v.get_binary();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_array_value(const nlohmann::json& v) noexcept { return v.is_array() || raw_kind(v) == RawKind::Array; }
bool is_object_value(const nlohmann::json& v) noexcept { return v.is_object() || raw_kind(v) == RawKind::Object; }

std::expected<nlohmann::json, std::string> parse_shallow(std::string_view text, Limits limits) {
    return shallow(text, limits, false, {});
}

std::expected<nlohmann::json, std::string> parse_whole(std::string_view text, Limits limits) {
    return shallow(text, limits, false, {}, Built::Nothing);
}

std::expected<nlohmann::json, std::string> parse_shallow_keeping(std::string_view text, Limits limits,
                                                                 std::span<const std::string_view> keep) {
    return shallow(text, limits, true, keep);
}

std::expected<nlohmann::json, std::string> parse_shallow_keeping(std::string_view text, Limits limits,
                                                                 std::initializer_list<std::string_view> keep) {
    return shallow(text, limits, true, std::span<const std::string_view>(keep.begin(), keep.size()));
}

}  // namespace ov_json
