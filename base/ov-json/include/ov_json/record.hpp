#pragma once
// Strict, table-driven reading and canonical writing of records.
//
// A record type describes itself once:
//
//   template <> struct ov_json::RecordTraits<Job> {
//       static constexpr std::string_view name = "struct Job";
//       static constexpr auto fields = std::make_tuple(
//           ov_json::field("id", &Job::id), ov_json::field("kind", &Job::kind));
//   };
//
// The writer emits the fields in declaration order, compactly. The reader takes
// members in any order, skips members that are no field (unless the record sets
// `deny_unknown`), refuses a repeated or missing field and names the record type,
// the line and the column in every failure. Enumerations stored by name specialise
// EnumTraits; any other type with its own form specialises Codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_json/value.hpp"

namespace ov_json {

// ---- field tables ---------------------------------------------------------

enum FieldFlags : unsigned {
    kRequired = 0,
    kMayBeMissing = 1,  // reading leaves the member's default when absent
    kOmitWhenEmpty = 2  // writing leaves out an empty std::optional
};

template <class Owner, class Member>
struct Field {
    std::string_view name;
    Member Owner::*member;
    unsigned flags = kRequired;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member, unsigned flags = kRequired) {
    return {name, member, flags};
}

template <class T>
struct RecordTraits;  // name, fields, optionally `static constexpr bool deny_unknown = true;`

template <class T>
struct EnumTraits;  // name, `values`: array of {name, enumerator}

template <class T, class = void>
struct Codec;

namespace detail {
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::fields)>> : std::true_type {};
template <class T, class = void>
struct is_enum_named : std::false_type {};
template <class T>
struct is_enum_named<T, std::void_t<decltype(EnumTraits<T>::values)>> : std::true_type {};
template <class T, class = void>
struct denies_unknown : std::false_type {};
template <class T>
struct denies_unknown<T, std::void_t<decltype(RecordTraits<T>::deny_unknown)>>
    : std::bool_constant<RecordTraits<T>::deny_unknown> {};
}  // namespace detail

// ---- reader ---------------------------------------------------------------

// Thrown inside the reader and writer only; read() and write() turn it into a value.
struct Failure {
    std::string message;
};

struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view text;
};

class Reader {
public:
    explicit Reader(std::string_view text, std::size_t max_nesting = kMaxNesting)
        : text_(text), max_nesting_(max_nesting) {}

    // Fails with `problem`, naming the innermost record being read and the position.
    [[noreturn]] void fail(std::string problem) const;
    [[noreturn]] void fail_type(std::string_view expected);  // "invalid type: <what is here>, expected <expected>"

    char peek();    // next significant byte, 0 at the end (and for a NUL byte: tell them apart with at_end)
    bool at_end();  // only whitespace is left
    bool take_null();
    void begin_object();
    bool next_member(std::string& key);  // false after the closing brace
    // As next_member, also handing out the key's text as written, quotes included.
    bool next_member(std::string& key, std::string_view& quoted);
    // As next_member, checking the key without decoding it: only its text as written.
    bool next_member_quoted(std::string_view& quoted);
    void begin_array();
    bool next_element();  // false after the closing bracket
    std::string read_string();
    bool read_bool();
    Number read_number();
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    double read_double();
    void skip_value();
    void read_value(nlohmann::json& out);
    std::string_view raw_value();  // the exact text of the next value, checked well-formed
    void finish();                 // only whitespace may follow

    // A generic value read from here refuses a repeated key instead of keeping the last.
    void refuse_repeated_keys(bool on) { refuse_repeats_ = on; }
    bool refuses_repeated_keys() const noexcept { return refuse_repeats_; }

    void push_context(std::string_view desc) { contexts_.push_back(desc); }
    void pop_context() { contexts_.pop_back(); }

private:
    void skip_ws();
    void enter();
    void leave() { --depth_; }
    void parse_string_into(std::string* out);
    bool member_key(std::string* key, std::string_view& quoted);
    void skip_number();  // as read_number, without converting what needs no check
    void value_into(nlohmann::json* out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t max_nesting_;
    std::vector<std::string_view> contexts_;
    std::vector<char> pending_;  // per open container: whether a member/element was read
    bool refuse_repeats_ = false;
};

// ---- writer ---------------------------------------------------------------

class Writer {
public:
    std::string out;

    void raw(std::string_view s) { out.append(s); }
    void string(std::string_view s);  // Failure on invalid UTF-8
    void boolean(bool b) { out.append(b ? "true" : "false"); }
    void null() { out.append("null"); }
    void unsigned_number(std::uint64_t v);
    void signed_number(std::int64_t v);
    void float_number(double v);
    // Canonical form; Failure when not UTF-8 or when the value, counted from the
    // containers already open around it, would nest deeper than the reader accepts.
    void value(const nlohmann::json& v);
    void begin_object() {
        out.push_back('{');
        first_ = true;
        ++depth_;
    }
    void key(std::string_view k) {
        if (!first_) out.push_back(',');
        first_ = false;
        string(k);
        out.push_back(':');
    }
    void end_object() {
        out.push_back('}');
        first_ = false;
        --depth_;
    }
    void begin_array() {
        out.push_back('[');
        first_ = true;
        ++depth_;
    }
    void element() {
        if (!first_) out.push_back(',');
        first_ = false;
    }
    void end_array() {
        out.push_back(']');
        first_ = false;
        --depth_;
    }
    std::size_t depth() const { return depth_; }  // containers open now

    // Nested containers restore the separator state of their parent.
    struct Scope {
        Writer& w;
        bool saved;
        explicit Scope(Writer& w) : w(w), saved(w.first_) {}
        ~Scope() { w.first_ = saved; }
    };

private:
    bool first_ = true;
    std::size_t depth_ = 0;
};

// ---- codecs for the built-in types ----------------------------------------

template <>
struct Codec<std::string> {
    static void read(Reader& r, std::string& v) { v = r.read_string(); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<bool> {
    static void read(Reader& r, bool& v) { v = r.read_bool(); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
                                 (sizeof(T) <= 8)>> {
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1)
            return "u8";
        else if constexpr (sizeof(T) == 2)
            return "u16";
        else if constexpr (sizeof(T) == 4)
            return "u32";
        else
            return "u64";
    }
    static void read(Reader& r, T& v) { v = static_cast<T>(r.read_unsigned(static_cast<T>(-1), expected())); }
    static void write(Writer& w, T v) { w.unsigned_number(v); }
};
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && (sizeof(T) <= 8)>> {
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1)
            return "i8";
        else if constexpr (sizeof(T) == 2)
            return "i16";
        else if constexpr (sizeof(T) == 4)
            return "i32";
        else
            return "i64";
    }
    static void read(Reader& r, T& v) {
        v = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected()));
    }
    static void write(Writer& w, T v) { w.signed_number(v); }
};
template <>
struct Codec<double> {
    static void read(Reader& r, double& v) { v = r.read_double(); }
    static void write(Writer& w, double v) { w.float_number(v); }
};

// 128-bit integers (nanosecond times) travel as decimal text. Writing gives the
// canonical form; reading also takes a leading "+", leading zeros and "-0", and
// fails with the integer parser's texts ("invalid digit found in string", ...).
std::string to_decimal(__int128 v);
std::string to_decimal(unsigned __int128 v);
std::expected<__int128, std::string> parse_i128(std::string_view s);
std::expected<unsigned __int128, std::string> parse_u128(std::string_view s);

template <>
struct Codec<__int128> {
    static void read(Reader& r, __int128& v);
    static void write(Writer& w, __int128 v) { w.string(to_decimal(v)); }
};
template <>
struct Codec<unsigned __int128> {
    static void read(Reader& r, unsigned __int128& v);
    static void write(Writer& w, unsigned __int128 v) { w.string(to_decimal(v)); }
};

template <>
struct Codec<nlohmann::json> {
    static void read(Reader& r, nlohmann::json& v) { r.read_value(v); }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void read(Reader& r, std::optional<T>& v) {
        if (r.take_null()) {
            v.reset();
            return;
        }
        v.emplace();
        Codec<T>::read(r, *v);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void read(Reader& r, std::vector<T>& v) {
        v.clear();
        r.begin_array();
        while (r.next_element()) {
            v.emplace_back();
            Codec<T>::read(r, v.back());
        }
    }
    static void write(Writer& w, const std::vector<T>& v) {
        Writer::Scope scope(w);
        w.begin_array();
        for (const auto& e : v) {
            w.element();
            Codec<T>::write(w, e);
        }
        w.end_array();
    }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::is_enum_named<T>::value>> {
    static void read(Reader& r, T& v) {
        r.push_context(EnumTraits<T>::name);
        if (r.peek() != '"') r.fail_type(EnumTraits<T>::name);
        const std::string name = r.read_string();
        for (const auto& [n, e] : EnumTraits<T>::values) {
            if (n == name) {
                v = e;
                r.pop_context();
                return;
            }
        }
        std::string msg = "unknown variant `" + name + "`, expected one of ";
        bool first = true;
        for (const auto& entry : EnumTraits<T>::values) {
            if (!first) msg += ", ";
            first = false;
            msg += '`';
            msg += entry.first;
            msg += '`';
        }
        r.fail(std::move(msg));
    }
    static void write(Writer& w, T v) {
        for (const auto& [n, e] : EnumTraits<T>::values) {
            if (e == v) {
                w.string(n);
                return;
            }
        }
        throw Failure{"value outside " + std::string(EnumTraits<T>::name)};
    }
};

template <class T>
std::string_view enum_name(T v) {
    for (const auto& [n, e] : EnumTraits<T>::values)
        if (e == v) return n;
    return {};
}

namespace detail {
template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <class T>
struct member_type;
template <class O, class M>
struct member_type<Field<O, M>> {
    using type = M;
};
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::is_record<T>::value>> {
    static constexpr auto& fields() { return RecordTraits<T>::fields; }
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;

    static void read(Reader& r, T& v) {
        r.push_context(RecordTraits<T>::name);
        if (r.peek() != '{') r.fail_type(RecordTraits<T>::name);
        r.begin_object();
        std::array<bool, count> seen{};
        std::string key;
        while (r.next_member(key)) {
            bool matched = false;
            detail::for_each_index(
                [&](auto I) {
                    const auto& f = std::get<I.value>(fields());
                    if (matched || key != f.name) return;
                    matched = true;
                    if (seen[I.value]) r.fail("duplicate field `" + key + "`");
                    seen[I.value] = true;
                    using M = typename detail::member_type<std::remove_cvref_t<decltype(f)>>::type;
                    Codec<M>::read(r, v.*(f.member));
                },
                std::make_index_sequence<count>{});
            if (!matched) {
                if constexpr (detail::denies_unknown<T>::value) r.fail("unknown field `" + key + "`");
                r.skip_value();
            }
        }
        detail::for_each_index(
            [&](auto I) {
                const auto& f = std::get<I.value>(fields());
                if (!seen[I.value] && !(f.flags & kMayBeMissing)) r.fail("missing field `" + std::string(f.name) + "`");
            },
            std::make_index_sequence<count>{});
        r.pop_context();
    }

    static void write(Writer& w, const T& v) {
        Writer::Scope scope(w);
        w.begin_object();
        detail::for_each_index(
            [&](auto I) {
                const auto& f = std::get<I.value>(fields());
                using M = typename detail::member_type<std::remove_cvref_t<decltype(f)>>::type;
                if constexpr (detail::is_optional<M>::value) {
                    if ((f.flags & kOmitWhenEmpty) && !(v.*(f.member))) return;
                }
                w.key(f.name);
                Codec<M>::write(w, v.*(f.member));
            },
            std::make_index_sequence<count>{});
        w.end_object();
    }
};

// ---- entry points ---------------------------------------------------------

template <class T>
std::expected<T, std::string> read(std::string_view text, std::size_t max_nesting = kMaxNesting) {
    try {
        Reader r(text, max_nesting);
        T v{};
        Codec<T>::read(r, v);
        r.finish();
        return v;
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

template <class T>
std::expected<std::string, std::string> write(const T& v) {
    try {
        Writer w;
        Codec<T>::write(w, v);
        return std::move(w.out);
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace ov_json
