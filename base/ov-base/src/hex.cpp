/*
 * Spells bytes as hexadecimal text, high half of each byte first, and recognises a digest by its
 * length before looking at any digit.
 */
#include "ov_base/hex.hpp"

#include <algorithm>

namespace ov_base {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

bool is_hex_digest(std::string_view text) noexcept {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

}  // namespace ov_base
