#pragma once
// Arguments of the exported C entry points, which arrive as (pointer, length)
// byte buffers, never as NUL-terminated strings.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov_ffi::c_api {

inline constexpr std::uint64_t kMaxIdentifierBytes = 4096;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{16} << 20;

// An identifier argument as UTF-8 text borrowing the caller's bytes (valid
// for the call), or the refusal sentence. Bytes are taken as they are: a NUL
// is an ordinary character, nothing is trimmed.
std::expected<std::string_view, std::string> text(const std::uint8_t* pointer, std::uint64_t length);

// A body argument (raw bytes or a JSON text) borrowing the caller's bytes:
// at most 16 MiB, a null pointer only with length 0 ("Invalid FFI buffer").
std::expected<std::span<const std::uint8_t>, std::string> body(const std::uint8_t* pointer, std::uint64_t length);

// A JSON body: exactly one value of any type, surrounding whitespace allowed,
// read straight from the caller's bytes; the reader's message otherwise. A
// body that holds records refuses a repeated key rather than lose one value.
std::expected<nlohmann::json, std::string> json_body(const std::uint8_t* pointer, std::uint64_t length,
                                                     bool refuse_repeated_keys = false);

// Where `bytes` stops being UTF-8, worded as the entry points report it;
// none when all of it is valid.
std::expected<void, std::string> check_utf8(std::string_view bytes);

}  // namespace ov_ffi::c_api
