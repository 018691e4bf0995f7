#include <charconv>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_base/utf8.hpp"
#include "typed_contract_parts.hpp"

// Reading a record's extras: the plain reader for the JSON the engine
// writes, the general one under the caps for everything else.
namespace orvane_engine::typed_contract {

namespace detail {

namespace {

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
    // in each generation: room for the folders above a few thousand files,
    // while what the two hold of objects read once stays small
    static constexpr std::size_t kMaxSharedObjects = 1024;

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    struct Repeated {
        Map map;
        int depth = 0;
    };
    using Generation = std::unordered_map<std::string, Repeated, TextHash, std::equal_to<>>;
    // Two generations: a full young one becomes the old, and an object found
    // in the old moves back to the young. Objects read once (the members of
    // a duplicate group) age out, while those read again and again (parent
    // folders) stay shared however many others pass; clearing all at once
    // would read them anew, one more copy each, every few thousand objects.
    struct RepeatedObjects {
        Generation young, old;
        // A usable entry for `text`, from either generation.
        const Repeated* find(std::string_view text, int depth) {
            if (auto it = young.find(text); it != young.end() && it->second.depth >= depth) return &it->second;
            auto it = old.find(text);
            if (it == old.end() || it->second.depth < depth) return nullptr;
            auto node = old.extract(it);
            age();
            return &young.insert_or_assign(std::move(node.key()), std::move(node.mapped())).first->second;
        }
        void keep(std::string_view text, Repeated repeated) {
            age();
            young.insert_or_assign(std::string(text), std::move(repeated));
        }
        void age() {
            if (young.size() < kMaxSharedObjects) return;
            old = std::move(young);
            young.clear();
        }
    };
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
        if (const Repeated* known = seen.find(text, depth)) {
            out = Value(known->map);
            p_ = end;
            return true;
        }
        if (!value(out, depth)) return false;
        out = Value(Map::shared(std::move(*out.get_map())));
        seen.keep(text, Repeated{*out.get_map(), depth});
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

}  // namespace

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

bool extras_values_for(std::string_view extras, const Map& shape, std::size_t count, std::vector<Value>& values) {
    return PlainReader(extras).values_for(shape, count, values);
}

}  // namespace detail

Map _extras(std::string_view extras) {
    if (extras.size() > detail::kMaxExtrasBytes)
        throw ContractError("extras of " + std::to_string(extras.size()) + " bytes are past the cap");
    detail::ExtrasReader reader;
    const bool ok = nlohmann::json::sax_parse(extras.begin(), extras.end(), &reader,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) throw ContractError(reader.failure.empty() ? "extras are not JSON" : reader.failure);
    Map* map = reader.root.get_map();
    if (map == nullptr) throw ContractError("extras must be a JSON object");
    return std::move(*map);
}

}  // namespace orvane_engine::typed_contract
