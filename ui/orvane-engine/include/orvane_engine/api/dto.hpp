#pragma once
// The engine's records and enums as the user interface holds them, generated
// from the bridge's one interface definition: fields in wire order, value
// equality (a record always equals itself; floating fields compare
// numerically, so NaN never equals; list fields compare by identity) and a
// hash that combines the fields the same way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane_engine::dto {

// An immutable list shared by every copy of the record that holds it.
template <class T>
class List {
public:
    List() : items_(make_empty()) {}
    explicit List(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    List(std::initializer_list<T> items) : List(std::vector<T>(items)) {}

    const std::vector<T>& items() const noexcept { return *items_; }
    std::size_t size() const noexcept { return items_->size(); }
    bool empty() const noexcept { return items_->empty(); }
    const T& operator[](std::size_t i) const { return (*items_)[i]; }
    auto begin() const noexcept { return items_->begin(); }
    auto end() const noexcept { return items_->end(); }

    // Identity: the same list object, not equal elements.
    friend bool operator==(const List& a, const List& b) noexcept { return a.items_ == b.items_; }
    std::size_t identity_hash() const noexcept { return std::hash<const void*>{}(items_.get()); }

private:
    static std::shared_ptr<const std::vector<T>> make_empty() { return std::make_shared<const std::vector<T>>(); }
    std::shared_ptr<const std::vector<T>> items_;
};

using Bool = bool;
using U32 = std::uint32_t;
using I32 = std::int32_t;
using U64 = std::uint64_t;
using I64 = std::int64_t;
using F64 = double;
using String = std::string;
using Strings = List<std::string>;
template <class T>
using Optional = std::optional<T>;

// The enums: each value's name in the definition, and its text form
// "<Enum>.<value>".
template <class E>
struct EnumInfo;

}  // namespace orvane_engine::dto

// The engine's own records (its capabilities) use the same type names.
namespace orvane_engine::engine {
using namespace orvane_engine::dto;
}

// ---- enums ----------------------------------------------------------------------

#define OV_ENUM(ns, Name)                      \
    namespace orvane_engine::ns {              \
    enum class Name : std::int32_t {
#define OV_ENUM_VALUE(value, word) value,
#define OV_ENUM_END(ns, Name) \
    }                         \
    ;                         \
    }
#include "ov_bridge/api/interface_each.hpp"

#define OV_ENUM(ns, Name)                                \
    namespace orvane_engine::dto {                       \
    template <>                                          \
    struct EnumInfo<ns::Name> {                          \
        static constexpr std::string_view name = #Name;  \
        static constexpr std::string_view words[] = {
#define OV_ENUM_VALUE(value, word) word,
#define OV_ENUM_END(ns, Name)                                                          \
    }                                                                                  \
    ;                                                                                  \
    static constexpr std::int32_t count = static_cast<std::int32_t>(std::size(words)); \
    }                                                                                  \
    ;                                                                                  \
    }
#include "ov_bridge/api/interface_each.hpp"

// ---- records --------------------------------------------------------------------

#define OV_RECORD(ns, Name)   \
    namespace orvane_engine::ns { \
    struct Name;              \
    bool fields_equal(const Name& a, const Name& b) noexcept; \
    std::size_t hash_value(const Name& v) noexcept; \
    struct Name {
#define OV_FIELD(Type, field) Type field{};
#define OV_RECORD_END(ns, Name)                                               \
    friend bool operator==(const Name& a, const Name& b) noexcept {          \
        return &a == &b || fields_equal(a, b);                                \
    }                                                                         \
    }                                                                         \
    ;                                                                         \
    }
#include "ov_bridge/api/interface_each.hpp"

#define OV_RECORD(ns, Name)                                  \
    template <>                                              \
    struct std::hash<orvane_engine::ns::Name> {              \
        std::size_t operator()(const orvane_engine::ns::Name& v) const noexcept { return hash_value(v); } \
    };
#include "ov_bridge/api/interface_each.hpp"

namespace orvane_engine::dto {

// The value's name in the definition ("photoDelete", "protected").
template <class E>
constexpr std::string_view word(E v) {
    return EnumInfo<E>::words[static_cast<std::size_t>(v)];
}
// "FindingTier.review".
template <class E>
std::string to_string(E v) {
    return std::string(EnumInfo<E>::name) + "." + std::string(word(v));
}

}  // namespace orvane_engine::dto
