/*
 * Turns the one definition file into C++ by expanding it twice under different OV_ macros. The
 * first pass declares the enums and records; the second describes them to the wire templates and
 * has to follow, because it looks up the types of the record fields. Each expansion undefines the
 * macros, which lets the second pass define the same names again. Record encode and decode
 * functions are only declared here.
 */
#pragma once
// The records and enums of the bridge interface, generated from its one
// definition file, with their wire operations.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_bridge/wire.hpp"

namespace ov_bridge::api {

// The type names the definition file uses.
using Bool = bool;
using U32 = std::uint32_t;
using I32 = std::int32_t;
using U64 = std::uint64_t;
using I64 = std::int64_t;
using F64 = double;
using String = std::string;
using Strings = std::vector<std::string>;
template <class T>
using List = std::vector<T>;
template <class T>
using Optional = std::optional<T>;
// Stands in where a template needs a type but there is no value to carry.
struct Nothing {
    friend bool operator==(Nothing, Nothing) = default;
};

}  // namespace ov_bridge::api

// ---- enums and records --------------------------------------------------------

#define OV_ENUM(ns, Name)          \
    namespace ov_bridge::api::ns { \
    enum class Name : std::int32_t {
// Enumerators count up from 0 in definition order, and that position is what travels on the wire,
// so reordering entries changes the format.
#define OV_ENUM_VALUE(value, word) value,
#define OV_ENUM_END(ns, Name) \
    }                         \
    ;                         \
    }
#define OV_RECORD(ns, Name)        \
    namespace ov_bridge::api::ns { \
    struct Name {
// The braces zero numbers and bools, so a record made without arguments holds no indeterminate
// values.
#define OV_FIELD(Type, field) Type field{};
#define OV_RECORD_END(ns, Name)                                 \
    friend bool operator==(const Name&, const Name&) = default; \
    }                                                           \
    ;                                                           \
    }
#include "ov_bridge/api/interface_each.hpp"

// ---- their wire operations ----------------------------------------------------

#define OV_ENUM(ns, Name)                               \
    namespace ov_bridge::wire {                         \
    template <>                                         \
    struct EnumInfo<api::ns::Name> {                    \
        static constexpr std::string_view name = #Name; \
        static constexpr std::string_view words[] = {
#define OV_ENUM_VALUE(value, word) word,
// The count comes from the word array itself, so the decoder's range check follows the definition:
// three words accept 0, 1 and 2 and refuse 3.
#define OV_ENUM_END(ns, Name)                                                          \
    }                                                                                  \
    ;                                                                                  \
    static constexpr std::int32_t count = static_cast<std::int32_t>(std::size(words)); \
    }                                                                                  \
    ;                                                                                  \
    }
#define OV_RECORD(ns, Name)                         \
    namespace ov_bridge::wire {                     \
    template <>                                     \
    struct WireDecode<api::ns::Name> {              \
        using Self = api::ns::Name;                 \
        static void decode(WireReader& r, Self& v); \
        static constexpr std::size_t min_bytes = 0
// Each field adds a term to the leading 0: a String, a Bool and an Optional give 0 + 4 + 1 + 1 =
// 6. List decoding uses this sum to check a count against the bytes left before reserving. A
// record used directly as a field must come earlier in the definition file, as its own sum is
// needed here.
#define OV_FIELD(Type, field) +WireDecode<decltype(Self::field)>::min_bytes
#define OV_RECORD_END(ns, Name)                                    \
    ;                                                              \
    }                                                              \
    ;                                                              \
    template <>                                                    \
    struct WireEncode<api::ns::Name> {                             \
        static void encode(WireWriter& w, const api::ns::Name& v); \
    };                                                             \
    }
#include "ov_bridge/api/interface_each.hpp"

namespace ov_bridge::wire {
template <>
struct WireEncode<api::Nothing> {
    static void encode(WireWriter&, api::Nothing) {}
};
template <>
struct WireDecode<api::Nothing> {
    // Nothing is written and nothing is read, so the reader's position stays where it was.
    static constexpr std::size_t min_bytes = 0;
    static void decode(WireReader&, api::Nothing&) {}
};
}  // namespace ov_bridge::wire

namespace ov_bridge::api {

// The JSON word of an enum value.
template <class E>
constexpr std::string_view word(E v) {
    // The index is not range-checked, so v must be a declared enumerator. Decoded values meet this
    // because the enum decoder refuses the rest; a value cast from a plain integer may not.
    return wire::EnumInfo<E>::words[static_cast<std::size_t>(v)];
}

// The interface hash the build derived from the definition file.
std::int32_t content_hash() noexcept;

}  // namespace ov_bridge::api
