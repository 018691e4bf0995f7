// JSON forms of the engine models. Records read from an object (unknown keys
// skipped) or from an array of their fields in order; enumerations read from
// their variant names, letter case included. Use ov_json::read<T>(text), or
// ov_core::read_json<T>(value) for a value already parsed.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <ov_json/record.hpp>
#include <ov_json/value.hpp>

#include "ov_core/models.hpp"
#include "ov_core/policy.hpp"
#include "ov_core/safety.hpp"

namespace ov_core::json_detail {

// Layout<T>: name, fields (ov_json::field or coded_field entries in array order);
// optionally `min_elements` (an array may end after that many fields, the rest
// keep their defaults), `aliases` ({key, field index} pairs: another key for
// a field, and giving both fails as a repeated field) and `deny_unknown` (a key
// that names no field fails instead of being skipped).
template <class T>
struct Layout;

// A field whose JSON form is that of codec C rather than of its member's type.
template <class C, class Owner, class Member>
struct CodedField {
    using codec = C;
    // A view, not a copy, so it must point at text that outlives the layout, such as a string
    // literal.
    std::string_view name;
    Member Owner::*member;
    // Tested as bits when an object is read: without kMayBeMissing, a key that is absent fails the
    // read.
    unsigned flags = ov_json::kRequired;
};

// Only C has to be spelled out, as in coded_field<C>("key", &T::member); Owner and Member are
// deduced from the member pointer.
template <class C, class Owner, class Member>
constexpr CodedField<C, Owner, Member> coded_field(std::string_view name, Member Owner::*member,
                                                   unsigned flags = ov_json::kRequired) {
    return {name, member, flags};
}

// The shared reader and writer behind the record codecs below. Everything is driven by the field
// tuple of Layout<T>, walked at compile time, so a new member is read and written once it has an
// entry there.
template <class T>
struct ArrayOrObject {
    static constexpr auto& fields() { return Layout<T>::fields; }
    // Also serves as the "no such field" value of index_of, since valid indices stop at count - 1.
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Layout<T>::fields)>>;
    static constexpr std::size_t min_elements() {
        // A layout that does not declare min_elements needs every field present in the array form.
        if constexpr (requires { Layout<T>::min_elements; })
            return Layout<T>::min_elements;
        else
            return count;
    }

    template <class F>
    static void read_field(ov_json::Reader& r, T& v, const F& f) {
        // A nested codec type marks an entry made by coded_field; any other entry goes through the
        // codec of the member's own type. write_field makes the same choice, so both directions
        // agree on the JSON form.
        if constexpr (requires { typename F::codec; }) {
            F::codec::read(r, v.*(f.member));
        } else {
            using M = typename ov_json::detail::member_type<std::remove_cvref_t<F>>::type;
            ov_json::Codec<M>::read(r, v.*(f.member));
        }
    }

    template <class F>
    static void write_field(ov_json::Writer& w, const T& v, const F& f) {
        if constexpr (requires { typename F::codec; }) {
            F::codec::write(w, v.*(f.member));
        } else {
            using M = typename ov_json::detail::member_type<std::remove_cvref_t<F>>::type;
            ov_json::Codec<M>::write(w, v.*(f.member));
        }
    }

    // The field a key names, or `count` for a key the record does not know.
    static std::size_t index_of(std::string_view key) {
        std::size_t index = count;
        ov_json::detail::for_each_index(
            [&](auto I) {
                // The test against count makes the first match stick, because the walk over the
                // indices cannot stop early.
                if (index == count && key == std::get<I.value>(fields()).name) index = I.value;
            },
            std::make_index_sequence<count>{});
        if constexpr (requires { Layout<T>::aliases; }) {
            // Aliases are tried only after the real names. An alias yields the index of its target
            // field, so both spellings share one slot in the reader's record of seen fields.
            for (const auto& [alias, target] : Layout<T>::aliases)
                if (index == count && key == alias) index = target;
        }
        return index;
    }

    // Marked noreturn, so r.fail must leave by other means than returning; coming back here would
    // be undefined behaviour. The list gives the field names of the layout, without aliases.
    [[noreturn]] static void unknown_key(ov_json::Reader& r, const std::string& key) {
        std::string msg = "unknown field `" + key + "`, expected one of ";
        ov_json::detail::for_each_index(
            [&](auto I) {
                if (I.value) msg += ", ";
                msg += '`';
                msg += std::get<I.value>(fields()).name;
                msg += '`';
            },
            std::make_index_sequence<count>{});
        r.fail(std::move(msg));
    }

    [[noreturn]] static void bad_length(ov_json::Reader& r, std::size_t n) {
        std::string expected = std::to_string(count);
        // With 5 fields and a minimum of 3 the text reads "3 to 5"; without a minimum it is the
        // plain field count.
        if (min_elements() != count) expected = std::to_string(min_elements()) + " to " + expected;
        r.fail("invalid length " + std::to_string(n) + ", expected " + std::string(Layout<T>::name) + " with " +
               expected + " elements");
    }

    static void read(ov_json::Reader& r, T& v) {
        const char c = r.peek();
        // Checked before the context is pushed, so a value of the wrong type is reported against
        // the enclosing context rather than as an error inside this record.
        if (c != '{' && c != '[') r.fail_type(Layout<T>::name);
        r.push_context(Layout<T>::name);
        if (c == '[') {
            r.begin_array();
            std::size_t n = 0;
            // Turns the remaining steps of the walk into no-ops once the array has ended, so
            // next_element is not called again past the closing bracket.
            bool open = true;
            ov_json::detail::for_each_index(
                [&](auto I) {
                    if (!open) return;
                    if (!r.next_element()) {
                        // Ending early is accepted only from min_elements on. kMayBeMissing plays
                        // no part here: a Finding given as an array needs all 11 elements, though
                        // its snapshot and owner may be left out of an object.
                        if (n < min_elements()) bad_length(r, n);
                        open = false;
                        return;
                    }
                    read_field(r, v, std::get<I.value>(fields()));
                    ++n;
                },
                std::make_index_sequence<count>{});
            // Still open means every field was read but the end was not yet seen, so this call
            // either takes the closing bracket or finds a surplus element. A Snapshot array of 6
            // leaves the walk with n = 4, counts on to 6 and fails with "invalid length 6".
            if (open && r.next_element()) {
                // Count what is left so the message says how long the array was.
                do {
                    r.skip_value();
                    ++n;
                } while (r.next_element());
                bad_length(r, n);
            }
        } else {
            r.begin_object();
            // One slot per field rather than per key, used for both the duplicate and the missing
            // check.
            std::array<bool, count> seen{};
            std::string key;
            while (r.next_member(key)) {
                const std::size_t index = index_of(key);
                if (index == count) {
                    if constexpr (requires { Layout<T>::deny_unknown; }) {
                        // The value counts, not just the declaration: a layout with deny_unknown
                        // set to false still skips unknown keys.
                        if (Layout<T>::deny_unknown) unknown_key(r, key);
                    }
                    // The value has to be consumed before the next key can be read. Unknown keys
                    // are not recorded, so repeating one is no error.
                    r.skip_value();
                    continue;
                }
                if (seen[index]) r.fail("duplicate field `" + key + "`");
                seen[index] = true;
                // std::get needs a constant index while this one is known only at run time, so all
                // indices are walked and just the matching one reads.
                ov_json::detail::for_each_index(
                    [&](auto I) {
                        if (I.value == index) read_field(r, v, std::get<I.value>(fields()));
                    },
                    std::make_index_sequence<count>{});
            }
            // Runs after the whole object, since keys may come in any order. The first absent
            // required field in layout order is the one reported; an absent optional field leaves
            // the member as it was in v.
            ov_json::detail::for_each_index(
                [&](auto I) {
                    const auto& f = std::get<I.value>(fields());
                    if (!seen[I.value] && !(f.flags & ov_json::kMayBeMissing))
                        r.fail("missing field `" + std::string(f.name) + "`");
                },
                std::make_index_sequence<count>{});
        }
        r.pop_context();
    }

    // Writes the object form only, with every field in layout order and under its layout name,
    // including those that may be missing on reading.
    static void write(ov_json::Writer& w, const T& v) {
        ov_json::Writer::Scope scope(w);
        w.begin_object();
        ov_json::detail::for_each_index(
            [&](auto I) {
                const auto& f = std::get<I.value>(fields());
                w.key(f.name);
                write_field(w, v, f);
            },
            std::make_index_sequence<count>{});
        w.end_object();
    }
};

using ov_json::field;
using ov_json::kMayBeMissing;
namespace m = ov_core::models;
namespace p = ov_core::policy;
namespace s = ov_core::safety;

// The order of entries is the array form: nine values from device to changeNanos. Swapping two
// entries would silently change the meaning of stored arrays, as the values carry no names there.
template <>
struct Layout<m::FileIdentity> {
    static constexpr std::string_view name = "struct FileIdentity";
    static constexpr auto fields =
        std::make_tuple(field("device", &m::FileIdentity::device), field("inode", &m::FileIdentity::inode),
                        field("mode", &m::FileIdentity::mode), field("links", &m::FileIdentity::links),
                        field("size", &m::FileIdentity::size), field("modified", &m::FileIdentity::modified),
                        field("nanos", &m::FileIdentity::nanos), field("changed", &m::FileIdentity::changed),
                        field("changeNanos", &m::FileIdentity::change_nanos));
};

// The root is read by its own codec, so it may be an array or an object whichever form the
// snapshot around it takes.
template <>
struct Layout<m::Snapshot> {
    static constexpr std::string_view name = "struct Snapshot";
    static constexpr auto fields =
        std::make_tuple(field("root", &m::Snapshot::root), field("fingerprint", &m::Snapshot::fingerprint),
                        field("bytes", &m::Snapshot::bytes), field("count", &m::Snapshot::count));
};

// Only snapshot and owner may be absent from an object; leaving out title, for instance, fails
// with "missing field `title`".
template <>
struct Layout<m::Finding> {
    static constexpr std::string_view name = "struct Finding";
    static constexpr auto fields = std::make_tuple(
        field("id", &m::Finding::id), field("path", &m::Finding::path), field("title", &m::Finding::title),
        field("category", &m::Finding::category), field("reason", &m::Finding::reason),
        field("tier", &m::Finding::tier), field("action", &m::Finding::action), field("bytes", &m::Finding::bytes),
        field("bytesKnown", &m::Finding::bytes_known), field("snapshot", &m::Finding::snapshot, kMayBeMissing),
        field("owner", &m::Finding::owner, kMayBeMissing));
};

// Every part of the proof is required, so an omitted one fails the read instead of passing as a
// default.
template <>
struct Layout<p::GitGeneratedProof> {
    static constexpr std::string_view name = "struct GitGeneratedProof";
    static constexpr auto fields =
        std::make_tuple(field("flutterProject", &p::GitGeneratedProof::flutter_project),
                        field("trackedQuerySucceeded", &p::GitGeneratedProof::tracked_query_succeeded),
                        field("noTrackedFiles", &p::GitGeneratedProof::no_tracked_files),
                        field("ignored", &p::GitGeneratedProof::ignored),
                        field("trackedLockFile", &p::GitGeneratedProof::tracked_lock_file));
};

template <>
struct Layout<s::PhotoAssetProof> {
    static constexpr std::string_view name = "struct PhotoAssetProof";
    static constexpr auto fields = std::make_tuple(
        field("id", &s::PhotoAssetProof::id), field("signature", &s::PhotoAssetProof::signature),
        field("accessible", &s::PhotoAssetProof::accessible), field("favorite", &s::PhotoAssetProof::favorite),
        field("manualKeep", &s::PhotoAssetProof::manual_keep));
};

}  // namespace ov_core::json_detail

// The array size is part of the type: a new enumerator needs its own row here and a larger count.
template <>
struct ov_json::EnumTraits<ov_core::models::Tier> {
    static constexpr std::string_view name = "enum Tier";
    static constexpr std::array<std::pair<std::string_view, ov_core::models::Tier>, 4> values{{
        {"recommended", ov_core::models::Tier::recommended},
        {"review", ov_core::models::Tier::review},
        {"protected", ov_core::models::Tier::protected_},
        {"unreadable", ov_core::models::Tier::unreadable},
    }};
};

template <>
struct ov_json::EnumTraits<ov_core::models::Action> {
    static constexpr std::string_view name = "enum Action";
    static constexpr std::array<std::pair<std::string_view, ov_core::models::Action>, 5> values{{
        {"none", ov_core::models::Action::none},
        {"guide", ov_core::models::Action::guide},
        {"trash", ov_core::models::Action::trash},
        {"tool", ov_core::models::Action::tool},
        {"photoDelete", ov_core::models::Action::photoDelete},
    }};
};

template <>
struct ov_json::EnumTraits<ov_core::policy::ToolKind> {
    static constexpr std::string_view name = "enum ToolKind";
    static constexpr std::array<std::pair<std::string_view, ov_core::policy::ToolKind>, 3> values{{
        {"npm", ov_core::policy::ToolKind::npm},
        {"pip", ov_core::policy::ToolKind::pip},
        {"uv", ov_core::policy::ToolKind::uv},
    }};
};

// These specialisations must be declared before anything uses the codec of the same type, or the
// program is ill-formed. Each only inherits the static read and write.
template <>
struct ov_json::Codec<ov_core::models::FileIdentity>
    : ov_core::json_detail::ArrayOrObject<ov_core::models::FileIdentity> {};
template <>
struct ov_json::Codec<ov_core::models::Snapshot> : ov_core::json_detail::ArrayOrObject<ov_core::models::Snapshot> {};
template <>
struct ov_json::Codec<ov_core::models::Finding> : ov_core::json_detail::ArrayOrObject<ov_core::models::Finding> {};
template <>
struct ov_json::Codec<ov_core::policy::GitGeneratedProof>
    : ov_core::json_detail::ArrayOrObject<ov_core::policy::GitGeneratedProof> {};
template <>
struct ov_json::Codec<ov_core::safety::PhotoAssetProof>
    : ov_core::json_detail::ArrayOrObject<ov_core::safety::PhotoAssetProof> {};

namespace ov_core {

// Reads a record from a parsed value through its canonical text; positions in a
// failure refer to that text.
template <class T>
std::expected<T, std::string> read_json(const nlohmann::json& value) {
    // Going through text puts parsed values under the same field rules as ov_json::read. A JSON
    // object value holds each key once, so here the duplicate check can only catch a field given
    // under both its name and an alias.
    auto text = ov_json::dump(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return ov_json::read<T>(*text);
}

}  // namespace ov_core
