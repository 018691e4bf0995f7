#pragma once
// UTF-8 as the engine checks and repairs it: overlong forms, surrogates and
// values past U+10FFFF are never well formed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov_base {

// Length of the well-formed sequence starting at `s[i]` (1 to 4), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept;

bool valid_utf8(std::string_view s) noexcept;

// Where the well-formed prefix of a text ends and how long the bad sequence
// there is (its maximal invalid subpart, 1 to 3 bytes); `length` is 0 when the
// text ends inside a sequence that could still have been completed.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::size_t length = 0;
};
std::optional<Utf8Error> utf8_error(std::string_view s) noexcept;

// The text with each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view s);

// Decodes the character at `s[i]`; a bad sequence reads as U+FFFD over its
// maximal invalid subpart. Returns how many bytes were read (at least 1).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) noexcept;

// Appends the encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace ov_base
