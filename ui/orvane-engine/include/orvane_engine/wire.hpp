#pragma once
// The user interface's half of the bridge codec: little-endian numbers, a
// boolean as one byte (any non-zero byte reads true), 32-bit counted strings
// (strict UTF-8) and lists, optional values behind a presence byte, enums as
// their 32-bit index, records as their fields back to back. A negative list
// count reads as an empty list.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane_engine/api/dto.hpp"

namespace orvane_engine::wire {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian and never byte-swapped");

// A reply that does not decode, or a value the format cannot carry.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    const std::uint8_t* take(std::size_t n, std::string_view what);
    template <class N>
    N number(std::string_view what) {
        N v;
        std::memcpy(&v, take(sizeof v, what), sizeof v);
        return v;
    }
    // A list or string count: negative reads as 0; more elements of at least
    // `min_bytes` each than the bytes left is refused before room is made.
    std::size_t count(std::size_t min_bytes, std::string_view what);
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    std::size_t position() const noexcept { return position_; }
    // The reply must end exactly here.
    void finish() const;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Writes into one growable block; `grow` answers the block at the new
// capacity (first bytes kept) or null.
class Writer {
public:
    using Grow = std::function<std::uint8_t*(std::uint8_t* block, std::int32_t old_capacity, std::int32_t new_capacity)>;
    Writer(std::uint8_t* block, std::int32_t capacity, Grow grow) noexcept
        : data_(block), capacity_(capacity), grow_(std::move(grow)) {}

    void bytes(const void* data, std::size_t n) {
        if (n == 0) return;
        reserve(n);
        std::memcpy(data_ + size_, data, n);
        size_ += static_cast<std::int32_t>(n);
    }
    void byte(std::uint8_t b) { bytes(&b, 1); }
    template <class N>
    void number(N v) {
        static_assert(std::is_arithmetic_v<N>);
        bytes(&v, sizeof v);
    }
    void count(std::size_t n);

    std::uint8_t* data() const noexcept { return data_; }
    std::int32_t capacity() const noexcept { return capacity_; }
    std::int32_t size() const noexcept { return size_; }

private:
    // Twice the capacity, or what the bytes need when that is more.
    void reserve(std::size_t more);
    std::uint8_t* data_;
    std::int32_t capacity_;
    std::int32_t size_ = 0;
    Grow grow_;
};

// A writer over memory of its own, for replies made in tests and benchmarks.
class MemoryWriter {
public:
    MemoryWriter();
    Writer& writer() noexcept { return writer_; }
    std::vector<std::uint8_t> bytes() const;

private:
    std::vector<std::uint8_t> memory_;
    Writer writer_;
};

// ---- primitives -------------------------------------------------------------------

inline void read(Reader& r, bool& v) { v = *r.take(1, "a boolean") != 0; }
inline void write(Writer& w, bool v) { w.byte(v ? 1 : 0); }

template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
void read(Reader& r, N& v) {
    v = r.number<N>("a number");
}
template <class N>
    requires(std::is_arithmetic_v<N> && !std::is_same_v<N, bool>)
void write(Writer& w, N v) {
    w.number(v);
}

void read(Reader& r, std::string& v);
void write(Writer& w, std::string_view v);
inline void write(Writer& w, const std::string& v) { write(w, std::string_view(v)); }

template <class E>
    requires std::is_enum_v<E>
void read(Reader& r, E& v) {
    const auto raw = r.number<std::int32_t>("an enum index");
    if (raw < 0 || raw >= dto::EnumInfo<E>::count)
        throw WireError("enum index " + std::to_string(raw) + " is outside " + std::string(dto::EnumInfo<E>::name));
    v = static_cast<E>(raw);
}
template <class E>
    requires std::is_enum_v<E>
void write(Writer& w, E v) {
    w.number(static_cast<std::int32_t>(v));
}

template <class T>
void read(Reader& r, std::optional<T>& v);
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void read(Reader& r, dto::List<T>& v);
template <class T>
void write(Writer& w, const dto::List<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);

// The least number of bytes a value of the type takes, for count checks.
template <class T>
constexpr std::size_t min_bytes() {
    if constexpr (std::is_same_v<T, bool>) return 1;
    else if constexpr (std::is_arithmetic_v<T>) return sizeof(T);
    else if constexpr (std::is_enum_v<T>) return 4;
    else return 1;  // strings, lists and optionals take at least a byte; records one field
}

// ---- records (generated) ------------------------------------------------------------

#define OV_RECORD(ns, Name)                         \
    void read(Reader& r, orvane_engine::ns::Name& v); \
    void write(Writer& w, const orvane_engine::ns::Name& v);
#include "ov_bridge/api/interface_each.hpp"

template <class T>
void read(Reader& r, std::optional<T>& v) {
    if (*r.take(1, "a presence flag") == 0) {
        v.reset();
        return;
    }
    read(r, v.emplace());
}
template <class T>
void write(Writer& w, const std::optional<T>& v) {
    w.byte(v ? 1 : 0);
    if (v) write(w, *v);
}
template <class T>
void read(Reader& r, dto::List<T>& v) {
    const std::size_t n = r.count(min_bytes<T>(), "list");
    std::vector<T> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) read(r, items.emplace_back());
    v = dto::List<T>(std::move(items));
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
    w.count(v.size());
    for (const T& e : v) write(w, e);
}
template <class T>
void write(Writer& w, const dto::List<T>& v) {
    write(w, v.items());
}

// The whole of `bytes` as one value.
template <class T>
T decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    T v{};
    read(r, v);
    r.finish();
    return v;
}
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
    MemoryWriter m;
    write(m.writer(), v);
    return m.bytes();
}

}  // namespace orvane_engine::wire
