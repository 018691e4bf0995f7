#pragma once
// How native code hands texts to the engine's entry points: each text is
// copied into a buffer of its own that lives for the call, so even an empty
// text arrives as a valid pointer with length 0.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ov_apple/error.hpp"

namespace orvane_engine {

struct OrvaneEngineCalls {
    static constexpr std::string_view kRefusalDomain = "OrvaneEngine";

    // body(pointer, length) with the text's bytes; returns what body returns.
    template <class Body>
    static decltype(auto) data(std::string_view text, Body&& body) {
        constexpr std::size_t kInline = 256;
        std::array<std::uint8_t, kInline> inline_bytes;
        // An empty text passes the buffer unread; g++ cannot see that once
        // the callers are inlined beside it, and one byte set is enough.
        inline_bytes[0] = 0;
        std::unique_ptr<std::uint8_t[]> heap_bytes;
        std::uint8_t* bytes = inline_bytes.data();
        if (text.size() > kInline) {
            heap_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(text.size());
            bytes = heap_bytes.get();
        }
        if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
        return body(static_cast<const std::uint8_t*>(bytes), text.size());
    }

    template <class Body>
    static decltype(auto) pair(std::string_view first, std::string_view second, Body&& body) {
        return data(first, [&](const std::uint8_t* first_bytes, std::size_t first_length) -> decltype(auto) {
            return data(second, [&](const std::uint8_t* second_bytes, std::size_t second_length) -> decltype(auto) {
                return body(first_bytes, first_length, second_bytes, second_length);
            });
        });
    }

    // The index travels as its decimal text.
    template <class Body>
    static decltype(auto) resource(std::string_view job, std::string_view asset, std::int64_t index, Body&& body) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
        return pair(job, asset,
                    [&](const std::uint8_t* job_bytes, std::size_t job_length, const std::uint8_t* asset_bytes,
                        std::size_t asset_length) -> decltype(auto) {
                        return data(std::string_view(digits, end),
                                    [&](const std::uint8_t* index_bytes, std::size_t index_length) -> decltype(auto) {
                                        return body(job_bytes, job_length, asset_bytes, asset_length, index_bytes,
                                                    index_length);
                                    });
                    });
    }

    // The engine takes texts of at most this many bytes.
    static constexpr std::size_t kMaximumText = 4096;
    // The longest prefix of a UTF-8 text within `limit` bytes that ends at a
    // character boundary.
    static std::string_view bounded(std::string_view text, std::size_t limit = kMaximumText) {
        if (text.size() <= limit) return text;
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        return text.substr(0, end);
    }

    // Success for 0; any other status, 4 and an absent engine's 3 included, is
    // the engine refusal error.
    static ov_apple::Result<> status(std::int32_t code);
    static std::string refusal_sentence(std::int32_t code);
};

}  // namespace orvane_engine
