#pragma once
// The standard message codec: one value as bytes.
//
// Byte layout. A value is one type byte followed by its payload. All
// multi-byte numbers are little-endian. Alignment is counted from the first
// byte of the message; padding bytes are zero on write and ignored on read.
//
//   type  kind          payload
//   0     null          none
//   1     true          none
//   2     false         none
//   3     int32         4 bytes, two's complement
//   4     int64         8 bytes, two's complement
//   6     real          padding to a multiple of 8, then 8 bytes IEEE 754
//                       binary64 (bits kept: -0.0, NaN payloads)
//   7     string        size, then that many bytes of UTF-8
//   8     bytes         size, then the bytes
//   9     int32 list    size (element count), padding to 4, the elements
//   10    int64 list    size, padding to 8, the elements
//   11    float64 list  size, padding to 8, the elements
//   12    list          size, then that many values
//   13    map           size (entry count), then key and value per entry,
//                       in insertion order
//   14    float32 list  size, padding to 4, the elements
//
// Type 5 is not used; it and 15 and above are refused.
//
// Size: one byte 0..253 for sizes below 254; 254 then 2 bytes for sizes
// up to 65,535; 255 then 4 bytes for larger ones (at most 2^32 - 1).
//
// Integers: a value of kind int32 is written as type 3; one of kind int64
// is written as type 3 when it fits 32 bits and as type 4 otherwise, so a
// decoded int64 may come back as int32 (`Value::get_int` reads both).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/channel/value.hpp"

namespace platform::channel {

struct CodecError {
    std::string message;
    std::size_t offset = 0;  // where in the bytes it went wrong (decoding)
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

// How deep lists and maps may nest, on writing and on reading; a deeper
// value is refused rather than risking the stack.
inline constexpr std::size_t default_nesting_limit = 128;

// Appends the value to `out`. Fails for text that is not UTF-8, a size
// past 2^32 - 1 or nesting past the limit; `out` then holds a partial
// value and should be dropped. Alignment counts from `out`'s first byte.
std::expected<void, CodecError> encode_into(const Value& value, Bytes& out,
                                            std::size_t nesting_limit = default_nesting_limit);
std::expected<Bytes, CodecError> encode(const Value& value, std::size_t nesting_limit = default_nesting_limit);

// Reads one value that must fill `bytes` exactly. Never reads past the
// end: truncated input, an unknown type byte, a size past the end, text
// that is not UTF-8 and nesting past the limit are errors.
std::expected<Value, CodecError> decode(std::span<const std::uint8_t> bytes,
                                        std::size_t nesting_limit = default_nesting_limit);

// Reads one value starting at `offset` (alignment still counted from the
// start of `bytes`) and moves `offset` past it; trailing bytes are left.
std::expected<Value, CodecError> decode_at(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                           std::size_t nesting_limit = default_nesting_limit);

}  // namespace platform::channel
