#pragma once
// The bridge's binary format: little-endian numbers, bool as one byte,
// int32-counted texts and lists, optional values behind a presence byte,
// enums as their int32 position, records as their fields back to back.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ov_bridge::wire {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian and never byte-swapped");

// A buffer that does not decode, or a value the format cannot carry. Thrown
// inside the bridge only; the dispatcher turns it into a failure reply.
struct WireFault {
    std::string text;
};

// Appends to one growable block of the bridge runtime's allocator, which a
// reply hands over without a copy.
class WireWriter {
public:
    WireWriter() = default;
    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;
    WireWriter(WireWriter&& other) noexcept { *this = std::move(other); }
    WireWriter& operator=(WireWriter&& other) noexcept;
    ~WireWriter();

    void bytes(const void* data, std::size_t n) {
        if (n == 0) return;
        if (capacity_ - size_ < n) grow(n);
        std::memcpy(data_ + size_, data, n);
        size_ += n;
    }
    void byte(std::uint8_t b) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = b;
    }
    template <class N>
    void number(N v) {
        static_assert(std::is_arithmetic_v<N>);
        bytes(&v, sizeof v);
    }
    void count(std::size_t n);  // int32; WireFault when the format cannot carry it

    std::size_t size() const noexcept { return size_; }
    const std::uint8_t* data() const noexcept { return data_; }
    // The block and its length; the writer is empty afterwards.
    std::pair<std::uint8_t*, std::size_t> release() noexcept;

private:
    void grow(std::size_t more);
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads one call's arguments: at most `buffer_length` bytes, and the end
// check wants exactly `data_length` of them read.
class WireReader {
public:
    WireReader(const std::uint8_t* bytes, std::int32_t buffer_length, std::int32_t data_length) noexcept
        : bytes_(bytes),
          buffer_length_(buffer_length < 0 ? 0 : static_cast<std::size_t>(buffer_length)),
          data_length_(data_length) {}

    // The next `n` bytes, or a fault that the buffer ended early.
    const std::uint8_t* take(std::size_t n, std::string_view what) {
        if (remaining() < n) ended_early(n, what);
        const std::uint8_t* at = bytes_ + position_;
        position_ += n;
        return at;
    }
    template <class N>
    N number(std::string_view what) {
        N v;
        std::memcpy(&v, take(sizeof v, what), sizeof v);
        return v;
    }
    // A non-negative int32 count of elements each at least `min_bytes` long,
    // checked against the bytes left before anyone makes room for them.
    std::size_t count(std::size_t min_bytes, std::string_view what);

    std::size_t remaining() const noexcept { return buffer_length_ - position_; }
    std::size_t position() const noexcept { return position_; }
    void finish() const;  // the end check

private:
    [[noreturn]] void ended_early(std::size_t n, std::string_view what) const;
    const std::uint8_t* bytes_;
    std::size_t buffer_length_;
    std::int32_t data_length_;
    std::size_t position_ = 0;
};

// The pair of operations of each type. Records and enums of the interface
// specialise them; `min_bytes` is the least a value takes on the wire.
template <class T, class = void>
struct WireEncode;
template <class T, class = void>
struct WireDecode;

template <class T>
void encode(WireWriter& w, const T& v) {
    WireEncode<T>::encode(w, v);
}
template <class T>
void decode(WireReader& r, T& v) {
    WireDecode<T>::decode(r, v);
}

// Enums of the interface describe themselves here (generated).
template <class E>
struct EnumInfo;

template <class T>
struct WireEncode<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
    static void encode(WireWriter& w, T v) { w.number(v); }
};
template <class T>
struct WireDecode<T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::size_t min_bytes = sizeof(T);
    static void decode(WireReader& r, T& v) { v = r.number<T>("a number"); }
};

template <>
struct WireEncode<bool> {
    static void encode(WireWriter& w, bool v) { w.byte(v ? 1 : 0); }
};
template <>
struct WireDecode<bool> {
    static constexpr std::size_t min_bytes = 1;
    static void decode(WireReader& r, bool& v) { v = *r.take(1, "a bool") != 0; }
};

template <>
struct WireEncode<std::string> {
    static void encode(WireWriter& w, std::string_view v) {
        w.count(v.size());
        w.bytes(v.data(), v.size());
    }
};
template <>
struct WireDecode<std::string> {
    static constexpr std::size_t min_bytes = 4;
    static void decode(WireReader& r, std::string& v);  // strict UTF-8
};

// The byte list.
template <>
struct WireEncode<std::vector<std::uint8_t>> {
    static void encode(WireWriter& w, const std::vector<std::uint8_t>& v) {
        w.count(v.size());
        w.bytes(v.data(), v.size());
    }
};
template <>
struct WireDecode<std::vector<std::uint8_t>> {
    static constexpr std::size_t min_bytes = 4;
    static void decode(WireReader& r, std::vector<std::uint8_t>& v) {
        const std::size_t n = r.count(1, "byte list");
        const std::uint8_t* at = r.take(n, "byte list");
        v.assign(at, at + n);
    }
};

template <class T>
struct WireEncode<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static void encode(WireWriter& w, const std::vector<T>& v) {
        w.count(v.size());
        for (const T& e : v) WireEncode<T>::encode(w, e);
    }
};
template <class T>
struct WireDecode<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static constexpr std::size_t min_bytes = 4;
    static void decode(WireReader& r, std::vector<T>& v) {
        const std::size_t n = r.count(WireDecode<T>::min_bytes, "list");
        v.clear();
        v.reserve(n);  // bounded by the bytes left, see count()
        for (std::size_t i = 0; i < n; ++i) WireDecode<T>::decode(r, v.emplace_back());
    }
};

template <class T>
struct WireEncode<std::optional<T>> {
    static void encode(WireWriter& w, const std::optional<T>& v) {
        w.byte(v ? 1 : 0);
        if (v) WireEncode<T>::encode(w, *v);
    }
};
template <class T>
struct WireDecode<std::optional<T>> {
    static constexpr std::size_t min_bytes = 1;
    static void decode(WireReader& r, std::optional<T>& v) {
        if (*r.take(1, "an optional's presence byte") == 0) {
            v.reset();
            return;
        }
        WireDecode<T>::decode(r, v.emplace());
    }
};

[[noreturn]] void enum_fault(std::string_view name, std::int32_t value);

template <class E>
struct WireEncode<E, std::enable_if_t<std::is_enum_v<E>>> {
    static void encode(WireWriter& w, E v) { w.number(static_cast<std::int32_t>(v)); }
};
template <class E>
struct WireDecode<E, std::enable_if_t<std::is_enum_v<E>>> {
    static constexpr std::size_t min_bytes = 4;
    static void decode(WireReader& r, E& v) {
        const auto raw = r.number<std::int32_t>("an enum");
        // compared as unsigned, so every negative value is outside too
        if (static_cast<std::uint32_t>(raw) >= static_cast<std::uint32_t>(EnumInfo<E>::count))
            enum_fault(EnumInfo<E>::name, raw);
        v = static_cast<E>(raw);
    }
};

}  // namespace ov_bridge::wire
