#pragma once
// What the typed contracts share: the reading of a record's extras and the
// setters of typed keys over them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_engine/typed_contract.hpp"

namespace orvane_engine::typed_contract::detail {

using platform::channel::List;

constexpr std::size_t kMaxExtrasBytes = 16u << 20;

// The record's extras as the start of its map, with room for the `more`
// typed keys it will get (an exact size keeps a finding's map in the
// allocator's small blocks); `overlap` tells whether a typed key is among
// them, so that the typed keys can be appended without a search when not.
Map extras_for(std::string_view extras, std::initializer_list<std::string_view> typed, std::size_t more,
               bool& overlap);

// Reads the members of the extras object into `values` when their keys are
// the first `count` keys of `shape`, in order; false otherwise (the caller
// then builds the map through extras_for).
bool extras_values_for(std::string_view extras, const Map& shape, std::size_t count, std::vector<Value>& values);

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

inline Value text(const std::string& v) { return Value(v); }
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
inline Value u64(std::uint64_t v) { return _u64(v); }

}  // namespace orvane_engine::typed_contract::detail
