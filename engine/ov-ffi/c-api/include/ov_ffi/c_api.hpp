#pragma once
// Arguments of the exported C entry points, which arrive as (pointer, length)
// byte buffers, never as NUL-terminated strings.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ov_ffi::c_api {

inline constexpr std::uint64_t kMaxIdentifierBytes = 4096;

// An identifier argument as UTF-8 text borrowing the caller's bytes (valid
// for the call), or the refusal sentence. Bytes are taken as they are: a NUL
// is an ordinary character, nothing is trimmed.
std::expected<std::string_view, std::string> text(const std::uint8_t* pointer, std::uint64_t length);

// Where `bytes` stops being UTF-8, worded as the entry points report it;
// none when all of it is valid.
std::expected<void, std::string> check_utf8(std::string_view bytes);

}  // namespace ov_ffi::c_api
