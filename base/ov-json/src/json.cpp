/*
 * Parses JSON text into trees or typed scalars and writes trees back as compact text, with 128-bit
 * integers carried as decimal strings. Reader walks one text by recursive descent: value_into
 * drives the begin and next calls, which share pos_, the nesting depth and the pending_ stack, and
 * the first problem throws Failure. In the other direction write_value walks a tree and hands each
 * piece to a Writer, or to FormCheck when only the verdict is wanted. The entry points near the
 * end turn Failure into an error result. A container once begun must be stepped until its next
 * call returns false, because that call closes it.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ov_base/hex.hpp"
#include "ov_base/utf8.hpp"
#include "ov_json/record.hpp"
#include "ov_json/shallow.hpp"
#include "ov_json/ordered.hpp"
#include "ov_json/value.hpp"

namespace ov_json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes a string holds as they are: printable ASCII but for '"' and '\\'.
constexpr auto kPlainStringByte = [] {
    std::array<bool, 256> plain{};
    // Control bytes, the quote, the backslash and everything from 0x80 up stay false, so the fast
    // loop in parse_string_into stops at each byte that needs a decision.
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Quotes the number as the text spells it, so `1e2` is reported as `1e2` and not as 100.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned: return "integer `" + std::string(n.text) + "`";
        case Number::Signed: return "integer `" + std::string(n.text) + "`";
        case Number::Float: return "floating point `" + std::string(n.text) + "`";
    }
    return "number";
}

// Shared by FormCheck and Writer so that a check and a real dump fail with the same words.
constexpr std::string_view kNotUtf8 = "string is not valid UTF-8";

// Takes a value as the Writer does and fails where it fails, writing nothing:
// whether a value has a text form, at the cost of reading it.
struct FormCheck {
    // write_value opens a Scope for each container it writes out; the check has no state to
    // restore, because the depth travels as an argument.
    struct Scope {
        explicit Scope(FormCheck&) {}
    };
    void raw(std::string_view) {}
    void string(std::string_view s) {
        // The one failure found here; binary values and excess nesting are refused by write_value
        // itself, for both kinds of W.
        if (!ov_base::valid_utf8(s)) throw Failure{std::string(kNotUtf8)};
    }
    void key(std::string_view k) { string(k); }
    void boolean(bool) {}
    void null() {}
    void unsigned_number(std::uint64_t) {}
    void signed_number(std::int64_t) {}
    // Accepts infinities and NaN, since Writer turns them into null instead of failing.
    void float_number(double) {}
    void begin_object() {}
    void end_object() {}
    void begin_array() {}
    void element() {}
    void end_array() {}
};

// Both kinds of object are written as they iterate: nlohmann::json in byte
// order of its keys, nlohmann::ordered_json in insertion order. Only the
// former carries raw text.
template <class W, class J>
void write_value(W& w, const J& v, std::size_t depth) {
    using T = typename J::value_t;
    // The raw helpers take an nlohmann::json, so for ordered_json their calls must be compiled
    // out, not just skipped at run time.
    constexpr bool carries_raw = std::is_same_v<J, nlohmann::json>;
    switch (v.type()) {
        case T::null:
        case T::discarded: w.null(); return;
        case T::boolean: w.boolean(v.template get<bool>()); return;
        case T::number_unsigned: w.unsigned_number(v.template get<std::uint64_t>()); return;
        case T::number_integer: w.signed_number(v.template get<std::int64_t>()); return;
        case T::number_float: w.float_number(v.template get<double>()); return;
        case T::string: w.string(v.template get_ref<const std::string&>()); return;
        case T::binary:
            if constexpr (carries_raw)
                if (raw_kind(v)) break;
            throw Failure{"binary values have no JSON form"};
        case T::array:
        case T::object: break;
    }
    // a raw value or a shallow object with its carried text: the text as it is
    const nlohmann::json* raw = nullptr;
    if constexpr (carries_raw) {
        if (raw_kind(v)) raw = &v;
        if (v.is_object())
            if (const auto carried = v.find(kCarriedTextKey); carried != v.end() && raw_kind(*carried)) raw = &*carried;
    }
    // Raw text is not walked, so its recorded nesting has to stand in for the levels a walk would
    // have counted. An ordinary container adds one level here and its children add theirs as they
    // recurse.
    const std::size_t levels = raw ? raw_levels(*raw) : 1;
    // Same bound as Reader::enter with the default limits. With kMaxNesting 128, a plain array at
    // depth 126 gives 127 and passes, while one at depth 127 is refused; a raw value of 3 levels
    // is already refused at depth 125.
    if (depth + levels >= kMaxNesting)
        throw Failure{"value nests deeper than " + std::to_string(kMaxNesting - 1) + " levels"};
    if (raw) {
        w.raw(raw_text(*raw));
        return;
    }
    // Lives until the container is closed, so it spans the nested write_value calls too.
    typename W::Scope scope(w);
    if (v.is_array()) {
        w.begin_array();
        for (const auto& e : v) {
            w.element();
            write_value(w, e, depth + 1);
        }
        w.end_array();
    } else {
        w.begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            w.key(it.key());
            write_value(w, it.value(), depth + 1);
        }
        w.end_object();
    }
}

}  // namespace

// Copies unescaped stretches in one piece: `run` marks the first byte not yet copied, and each
// byte that needs an escape flushes the stretch before it.
bool append_quoted(std::string& out, std::string_view s) {
    // Has to come before the first push_back, as a failure must leave `out` untouched.
    if (!ov_base::valid_utf8(s)) return false;
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes of multi-byte UTF-8 sequences also pass here and are written as they are.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                // Only bytes below 0x20 get this far, so the first two of the four hex digits are
                // zero: byte 0x1F has high digit 1 and low digit F. key_byte in shallow.cpp
                // decodes this form again and expects letters in lower case.
                out.append("\\u00");
                out.push_back(ov_base::kHexDigits[c >> 4]);
                out.push_back(ov_base::kHexDigits[c & 0xF]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
    return true;
}

// ---- Reader ---------------------------------------------------------------

void Reader::fail(std::string problem) const {
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    // Names only the innermost context.
    if (!contexts_.empty()) {
        problem += " in ";
        problem += contexts_.back();
    }
    // column: bytes consumed on the line, at least 1
    problem += " at line " + std::to_string(line) + " column " + std::to_string(std::max<std::size_t>(column, 1));
    throw Failure{std::move(problem)};
}

// Reads the offending scalar in order to quote it, so the reported position lies after a scalar
// but at the bracket of a container. If that scalar is itself malformed, its own error is thrown
// instead.
void Reader::fail_type(std::string_view expected) {
    std::string what;
    const char c = peek();
    // peek() answers '\0' both at the end and for a real NUL byte; at_end() tells the two apart.
    if (at_end()) fail("EOF while parsing a value");
    switch (c) {
        case '{': what = "map"; break;
        case '[': what = "sequence"; break;
        case '"': {
            const std::string s = read_string();
            what = "string \"" + s + "\"";
            break;
        }
        case 't':
        case 'f': what = std::string("boolean `") + (read_bool() ? "true" : "false") + "`"; break;
        case 'n':
            take_null();
            what = "null";
            break;
        default:
            // read_number describes a non-number through this function: hand it numbers only
            if (c != '-' && (c < '0' || c > '9')) fail("expected value");
            what = describe_number(read_number());
            break;
    }
    fail("invalid type: " + what + ", expected " + std::string(expected));
}

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Moves pos_ past whitespace, so after a call pos_ stands on the returned character. Code that
// indexes text_[pos_] directly relies on a peek() having come first.
char Reader::peek() {
    skip_ws();
    return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool Reader::at_end() {
    skip_ws();
    return pos_ >= text_.size();
}

void Reader::enter() {
    // Counts the new container before comparing: with a limit of 128 the 127th open container
    // passes and the 128th fails. This is what bounds the recursion of value_into.
    if (++depth_ >= max_nesting_) fail("recursion limit exceeded");
}

// On false nothing but whitespace has been consumed, so the caller can go on to read the value as
// another type.
bool Reader::take_null() {
    if (peek() != 'n') return false;
    if (text_.substr(pos_, 4) != "null") fail("expected ident");
    // Only the four letters are matched. What follows is judged by the next step, so `nullx` as a
    // whole text fails in finish().
    pos_ += 4;
    return true;
}

void Reader::begin_object() {
    if (peek() != '{') fail_type("map");
    enter();
    ++pos_;
    // One entry per open container: 0 until its first member or element has been met, 1 from then
    // on, when a comma becomes due.
    pending_.push_back(0);
}

bool Reader::next_member(std::string& key) {
    std::string_view quoted;
    return next_member(key, quoted);
}

bool Reader::next_member(std::string& key, std::string_view& quoted) {
    // parse_string_into appends, so a reused key buffer must be emptied first.
    key.clear();
    return member_key(&key, quoted);
}

// The key is checked but not decoded; `quoted` still has its quotes and escapes as written.
bool Reader::next_member_quoted(std::string_view& quoted) { return member_key(nullptr, quoted); }

// On true the reader stands just past the colon, and the caller must read or skip the value before
// asking again. On false the closing brace is consumed and the object's depth and pending_ entry
// are released.
bool Reader::member_key(std::string* key, std::string_view& quoted) {
    char c = peek();
    if (pending_.back()) {
        if (c == '}') {
            ++pos_;
            pending_.pop_back();
            leave();
            return false;
        }
        if (c != ',') fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
        ++pos_;
        c = peek();
        // Without this test `{"a":1,}` would be reported as a key that is not a string.
        if (c == '}') fail("trailing comma");
    } else if (c == '}') {
        ++pos_;
        pending_.pop_back();
        leave();
        return false;
    }
    if (c != '"') fail(at_end() ? "EOF while parsing an object" : "key must be a string");
    const std::size_t start = pos_;
    parse_string_into(key);
    // A view into the input text, so it lives no longer than that text does.
    quoted = text_.substr(start, pos_ - start);
    if (peek() != ':') fail(at_end() ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    pending_.back() = 1;
    return true;
}

void Reader::begin_array() {
    if (peek() != '[') fail_type("a sequence");
    enter();
    ++pos_;
    pending_.push_back(0);
}

// On true the reader stands before an element that the caller must consume; on false the array has
// been closed.
bool Reader::next_element() {
    char c = peek();
    if (c == ']') {
        ++pos_;
        pending_.pop_back();
        leave();
        return false;
    }
    if (pending_.back()) {
        if (c != ',') fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
        ++pos_;
        // The `]` test at the top ran before the comma was consumed, so `[1,]` has to be caught
        // here.
        if (peek() == ']') fail("trailing comma");
    } else if (at_end()) {
        // Other bad starts are left to whoever reads the element: in `[,` the comma fails in
        // value_into as "expected value".
        fail("EOF while parsing a list");
    }
    pending_.back() = 1;
    return true;
}

void Reader::parse_string_into(std::string* out) {
    // at the opening quote
    ++pos_;
    // Bytes from `run` to pos_ are accepted but not yet copied. Each escape flushes them and
    // restarts `run` behind itself.
    std::size_t run = pos_;
    auto flush = [&] {
        // A null `out` means validate only: all checks still run and nothing is stored.
        if (out) out->append(text_.substr(run, pos_ - run));
    };
    while (true) {
        // most bytes are printable ASCII other than a quote or a backslash
        while (pos_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]) ++pos_;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            flush();
            ++pos_;
            return;
        }
        if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // The answer is the sequence's length in bytes, or 0 when it is malformed. `run` stays
            // where it is, so the sequence is copied along with its neighbours.
            const std::size_t n = ov_base::utf8_sequence(text_, pos_);
            if (n == 0) fail("invalid unicode code point");
            pos_ += n;
            continue;
        }
        if (c != '\\') {
            ++pos_;
            continue;
        }
        // Must happen while pos_ is still on the backslash, or the backslash would be copied into
        // the result.
        flush();
        ++pos_;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        const char e = text_[pos_++];
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: fail("invalid escape");
        }
        if (simple) {
            if (out) out->push_back(simple);
            run = pos_;
            continue;
        }
        auto hex4 = [&]() -> std::uint32_t {
            // Checked once for all four digits, so the loop below can index without further tests.
            if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                const char h = text_[pos_++];
                v <<= 4;
                if (h >= '0' && h <= '9')
                    v |= static_cast<std::uint32_t>(h - '0');
                else if (h >= 'a' && h <= 'f')
                    v |= static_cast<std::uint32_t>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F')
                    v |= static_cast<std::uint32_t>(h - 'A' + 10);
                else
                    fail("invalid escape");
            }
            return v;
        };
        std::uint32_t cp = hex4();
        // A low surrogate is valid only as the second half of a pair, and the code below consumes
        // that half itself.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
            pos_ += 2;
            const std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) ov_base::append_utf8(*out, cp);
        run = pos_;
    }
}

std::string Reader::read_string() {
    if (peek() != '"') fail_type("a string");
    std::string s;
    parse_string_into(&s);
    return s;
}

bool Reader::read_bool() {
    const char c = peek();
    if (c == 't' && text_.substr(pos_, 4) == "true") {
        pos_ += 4;
        return true;
    }
    if (c == 'f' && text_.substr(pos_, 5) == "false") {
        pos_ += 5;
        return false;
    }
    if (c == 't' || c == 'f') fail("expected ident");
    fail_type("a boolean");
}

// Checks the JSON grammar by hand and then converts the slice. Without a fraction or exponent, a
// minus sign gives Signed and its absence Unsigned, so `-0` is Signed. An integer too big for 64
// bits becomes a Float.
Number Reader::read_number() {
    const char c = peek();
    if (c != '-' && (c < '0' || c > '9')) fail_type("a number");
    const std::size_t start = pos_;
    bool negative = false, is_float = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) fail("invalid number");
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
        if (digit()) fail("invalid number");
    } else {
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit()) fail("invalid number");
        while (digit()) ++pos_;
    }
    Number n{};
    n.text = text_.substr(start, pos_ - start);
    const char* b = n.text.data();
    const char* e = b + n.text.size();
    if (!is_float) {
        if (negative) {
            auto [p, ec] = std::from_chars(b, e, n.i);
            if (ec == std::errc() && p == e) {
                n.kind = Number::Signed;
                return n;
            }
        } else {
            auto [p, ec] = std::from_chars(b, e, n.u);
            if (ec == std::errc() && p == e) {
                n.kind = Number::Unsigned;
                return n;
            }
        }
    }
    // Also reached by integers that did not fit above: 18446744073709551616, one more than the
    // largest unsigned value, is kept as a rounded double.
    auto [p, ec] = std::from_chars(b, e, n.f);
    // `1e999` is refused here instead of becoming infinity.
    if (ec == std::errc::result_out_of_range || !std::isfinite(n.f)) fail("number out of range");
    if (ec != std::errc() || p != e) fail("invalid number");
    n.kind = Number::Float;
    return n;
}

void Reader::skip_number() {
    // Scans with a local index, so when the shortcut does not apply read_number starts again from
    // an untouched pos_. The caller must already have skipped whitespace.
    std::size_t p = pos_;
    if (p < text_.size() && text_[p] == '-') ++p;
    const std::size_t first = p;
    while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
    const std::size_t digits = p - first;
    const bool more = p < text_.size() && (text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E');
    // a short integer without a leading zero is well formed and fits either
    // kind: there is nothing to convert or to refuse
    if (digits > 0 && digits <= 18 && !more && (digits == 1 || text_[first] != '0')) {
        pos_ = p;
        return;
    }
    (void)read_number();
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
    // Tested before read_number so that a non-number is reported with the caller's `expected` text
    // and not with "a number".
    if (const char c = peek(); c != '-' && (c < '0' || c > '9')) fail_type(expected);
    const Number n = read_number();
    // The kind decides, not the numeric value: `1.0` is a Float and `-0` is Signed, so both are
    // refused.
    if (n.kind == Number::Unsigned && n.u <= max) return n.u;
    if (n.kind == Number::Float) fail("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    fail("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    if (const char c = peek(); c != '-' && (c < '0' || c > '9')) fail_type(expected);
    const Number n = read_number();
    if (n.kind == Number::Signed && n.i >= min && n.i <= max) return n.i;
    // A number without a minus sign arrives as Unsigned and is compared with `max` alone, so this
    // suits ranges that include 0.
    if (n.kind == Number::Unsigned && n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
    if (n.kind == Number::Float) fail("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
    fail("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// Integers are accepted too; beyond 2^53 they may be rounded in the conversion.
double Reader::read_double() {
    if (const char c = peek(); c != '-' && (c < '0' || c > '9')) fail_type("f64");
    const Number n = read_number();
    switch (n.kind) {
        case Number::Unsigned: return static_cast<double>(n.u);
        case Number::Signed: return static_cast<double>(n.i);
        case Number::Float: return n.f;
    }
    return 0;
}

// The single walk behind read_value, skip_value and raw_value. With a null `out` it only
// validates; otherwise it fills *out in place, passing each child's slot down the recursion.
void Reader::value_into(nlohmann::json* out) {
    const char c = peek();
    if (at_end()) fail("EOF while parsing a value");
    switch (c) {
        case '{': {
            begin_object();
            if (out) *out = nlohmann::json::object();
            std::string key;
            while (next_member(key)) {
                if (out) {
                    // One lookup both finds a repeat and creates the slot. The reference stays
                    // good while the value is read, because the recursion touches only what lies
                    // below it.
                    auto [slot, added] = out->get_ref<nlohmann::json::object_t&>().try_emplace(key);
                    if (!added) {
                        if (refuse_repeats_) fail("duplicate field `" + key + "`");
                        slot->second = nullptr;  // the last value wins
                    }
                    value_into(&slot->second);
                } else {
                    // No keys are kept on this path, so repeats are not noticed, whatever
                    // refuse_repeats_ says.
                    value_into(nullptr);
                }
            }
            return;
        }
        case '[': {
            begin_array();
            if (out) *out = nlohmann::json::array();
            while (next_element()) {
                if (out) {
                    // Appends a null and fills it in place. The array does not grow again until
                    // that element is complete, so the pointer to back() holds.
                    out->push_back(nullptr);
                    value_into(&out->back());
                } else {
                    value_into(nullptr);
                }
            }
            return;
        }
        case '"':
            if (out) {
                std::string s;
                // Goes straight to the parser, as peek() has already left pos_ on the opening
                // quote.
                parse_string_into(&s);
                *out = std::move(s);
            } else {
                parse_string_into(nullptr);
            }
            return;
        case 't':
        case 'f': {
            const bool b = read_bool();
            if (out) *out = b;
            return;
        }
        case 'n':
            take_null();
            if (out) *out = nullptr;
            return;
        default: {
            if (c != '-' && (c < '0' || c > '9')) fail("expected value");
            if (!out) {
                skip_number();
                return;
            }
            const Number n = read_number();
            if (out) {
                if (n.kind == Number::Unsigned)
                    *out = n.u;
                else if (n.kind == Number::Signed)
                    *out = n.i;
                else
                    *out = n.f;
            }
            return;
        }
    }
}

void Reader::skip_value() { value_into(nullptr); }

void Reader::read_value(nlohmann::json& out) {
    out = nullptr;
    value_into(&out);
}

// Validates the value and returns it as written, inner whitespace and repeated keys included. The
// result is a view into the input and starts after any leading whitespace.
std::string_view Reader::raw_value() {
    skip_ws();
    const std::size_t start = pos_;
    value_into(nullptr);
    return text_.substr(start, pos_ - start);
}

void Reader::finish() {
    if (!at_end()) fail("trailing characters");
}

// ---- Writer ---------------------------------------------------------------

void Writer::string(std::string_view s) {
    if (!append_quoted(out, s)) throw Failure{std::string(kNotUtf8)};
}

void Writer::unsigned_number(std::uint64_t v) {
    // The largest 64-bit value takes 20 characters, so the conversion cannot run out of room and
    // `ec` needs no check.
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
}

void Writer::signed_number(std::int64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
}

void Writer::float_number(double v) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[32];
    // Without a precision to_chars gives the shortest text that reads back as the same double.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<std::size_t>(p - buf));
    out.append(text);
    // keep a float a float when read back
    if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// A generic member inside a record starts at the record's depth, so the whole
// text stays readable back.
void Writer::value(const nlohmann::json& v) { write_value(*this, v, depth_); }

// ---- 128-bit decimal text -------------------------------------------------

std::string to_decimal(unsigned __int128 v) {
    // Filled from the end backwards; 2^128 - 1 has 39 digits. The loop body runs once even for
    // zero, which yields "0".
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::string to_decimal(__int128 v) {
    if (v >= 0) return to_decimal(static_cast<unsigned __int128>(v));
    // negate in the unsigned domain so the smallest value survives
    return "-" + to_decimal(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v));
}

namespace {

// Accumulates the magnitude; false when it passes `limit`.
std::expected<unsigned __int128, std::string> magnitude(std::string_view digits, unsigned __int128 limit,
                                                        const char* overflow) {
    // Reached when the caller stripped a sign and nothing was left, as with "-".
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    unsigned __int128 v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v * 10 + d cannot wrap. With a limit of 127, v = 12 and d =
        // 7 pass as (127 - 7) / 10 = 12, while d = 8 gives 11 and is refused.
        if (v > (limit - d) / 10) return std::unexpected(std::string(overflow));
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::expected<__int128, std::string> parse_i128(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    const bool negative = s[0] == '-';
    // Strips one sign only, so "+-5" fails on the second as an invalid digit.
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    // 2^127 is the magnitude of the smallest value; the positive side ends one lower.
    const unsigned __int128 top = static_cast<unsigned __int128>(1) << 127;
    auto m = negative ? magnitude(s, top, "number too small to fit in target type")
                      : magnitude(s, top - 1, "number too large to fit in target type");
    if (!m) return std::unexpected(m.error());
    // Negating as unsigned keeps 2^127 valid: 0 - 2^127 wraps to 2^127, whose bits are those of
    // the smallest __int128.
    return negative ? static_cast<__int128>(static_cast<unsigned __int128>(0) - *m) : static_cast<__int128>(*m);
}

std::expected<unsigned __int128, std::string> parse_u128(std::string_view s) {
    if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    // A minus sign is left in place, so "-1" is refused as an invalid digit.
    if (s[0] == '+') s.remove_prefix(1);
    return magnitude(s, ~static_cast<unsigned __int128>(0), "number too large to fit in target type");
}

// Accepts only a JSON string, since read_number would round a bare number beyond 64 bits to a
// double. `v` is assigned only on success, and a parse error is reported at the position after the
// string.
void Codec<__int128>::read(Reader& r, __int128& v) {
    if (r.peek() != '"') r.fail_type("a string");
    auto parsed = parse_i128(r.read_string());
    if (!parsed) r.fail(parsed.error());
    v = *parsed;
}

void Codec<unsigned __int128>::read(Reader& r, unsigned __int128& v) {
    if (r.peek() != '"') r.fail_type("a string");
    auto parsed = parse_u128(r.read_string());
    if (!parsed) r.fail(parsed.error());
    v = *parsed;
}

// ---- value entry points ---------------------------------------------------

std::expected<nlohmann::json, std::string> parse_value(std::string_view text, Limits limits) {
    if (text.size() > limits.max_bytes)
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                               std::to_string(limits.max_bytes));
    try {
        Reader r(text, limits.max_nesting);
        // Has to be set before the first read, because value_into consults it at each repeated
        // key.
        r.refuse_repeated_keys(limits.repeated_keys == RepeatedKeys::Refuse);
        nlohmann::json v;
        r.read_value(v);
        // read_value stops after one value; without this, `1 2` would be accepted as 1.
        r.finish();
        return v;
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        // Failures that are not the reader's own, such as running out of memory while the tree is
        // built, are returned as text too.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> check_well_formed(std::string_view text, Limits limits) {
    if (text.size() > limits.max_bytes)
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                               std::to_string(limits.max_bytes));
    try {
        Reader r(text, limits.max_nesting);
        // Builds nothing, and so does not look at limits.repeated_keys.
        r.skip_value();
        r.finish();
        return {};
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    }
}

namespace {
// One body for both object types. On failure the partly written text goes away with the Writer.
template <class J>
std::expected<std::string, std::string> dump_any(const J& value) {
    try {
        Writer w;
        write_value(w, value, 0);
        return std::move(w.out);
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}
}  // namespace

std::expected<std::string, std::string> dump(const nlohmann::json& value) { return dump_any(value); }
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& value) { return dump_any(value); }

std::expected<void, std::string> check_text_form(const nlohmann::json& value, std::size_t depth) {
    try {
        FormCheck check;
        // Starting at `depth` charges the containers around the value, so a value that fits on its
        // own can still be refused where it is going to stand.
        write_value(check, value, depth);
        return {};
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    }
}

}  // namespace ov_json
