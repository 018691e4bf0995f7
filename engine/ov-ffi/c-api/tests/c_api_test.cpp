/*
 * Checks how text turns a pointer and a length into a borrowed text or an error message. A table
 * of accepted, oversized, null and malformed buffers is run through it, and each result or exact
 * message is compared. Two further tests pin the order of the checks: the length is judged before
 * the bytes, and a zero length is accepted without a look at the pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_ffi/c_api.hpp"

namespace ov_ffi::c_api {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool null_pointer;
    std::uint64_t length;  // taken from bytes when null_pointer is false and this is 0
    std::string expected_text;
    std::string expected_error;  // empty: accepted
};

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(CText, BufferCases) {
    // The last length accepted and the first one refused.
    const std::string max(4096, 'a');
    const std::string over(4097, 'a');
    // a 4096-byte buffer that ends with a whole four-byte character
    const std::string max_multibyte = std::string(4092, 'b') + "\xF0\x9F\x98\x80";
    // The length limit comes before the null check, so null with 4097 is too long while null with
    // 4096 is an invalid buffer. Input that ends inside a character is incomplete; a wrong byte is
    // invalid, and for a character broken midway the count covers the bytes before the break: in x
    // y E2 82 z that is 2 bytes from index 2.
    const std::vector<Case> cases = {
        {"exactly 4096 bytes", max, false, 0, max, ""},
        {"4096 bytes ending in a 4-byte character", max_multibyte, false, 0, max_multibyte, ""},
        {"4097 bytes", over, false, 0, "", "FFI identifier too long"},
        {"4097 with null pointer", "", true, 4097, "", "FFI identifier too long"},
        {"huge length with null pointer", "", true, ~std::uint64_t{0}, "", "FFI identifier too long"},
        {"null with zero length", "", true, 0, "", ""},
        {"null with length 1", "", true, 1, "", "Invalid FFI buffer"},
        {"null with length 4096", "", true, 4096, "", "Invalid FFI buffer"},
        {"NUL in the middle", std::string("a\0b", 3), false, 0, std::string("a\0b", 3), ""},
        {"two-byte character", "caf\xC3\xA9", false, 0, "caf\xC3\xA9", ""},
        {"first byte of a two-byte character", "\xC3", false, 0, "", "incomplete utf-8 byte sequence from index 0"},
        {"truncated three-byte character after ASCII", "ab\xE2\x82", false, 0, "",
         "incomplete utf-8 byte sequence from index 2"},
        {"truncated four-byte character", "\xF0\x9F\x98", false, 0, "", "incomplete utf-8 byte sequence from index 0"},
        {"single 0xFF", "\xFF", false, 0, "", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"stray continuation byte", "ok\x80", false, 0, "", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"overlong two-byte form", "\xC0\x80", false, 0, "", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"encoded surrogate", "\xED\xA0\x80", false, 0, "", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 0, "", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"three-byte character broken at its third byte", "xy\xE2\x82z", false, 0, "",
         "invalid utf-8 sequence of 2 bytes from index 2"},
        {"four-byte character broken at its fourth byte", "\xF0\x9F\x98z", false, 0, "",
         "invalid utf-8 sequence of 3 bytes from index 0"},
        {"valid prefix, then a bad lead byte", "\xC3\xA9\xF8", false, 0, "",
         "invalid utf-8 sequence of 1 bytes from index 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* pointer = c.null_pointer ? nullptr : bytes_of(c.bytes);
        // Only null cases use the length in the table; the others pass the real size, which also
        // counts an embedded NUL.
        const std::uint64_t length = c.null_pointer ? c.length : c.bytes.size();
        auto r = text(pointer, length);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            // Compared as whole strings, so bytes after an embedded NUL count too.
            EXPECT_EQ(std::string(*r), c.expected_text);
            if (!c.null_pointer && length > 0) {
                EXPECT_EQ(r->data(), c.bytes.data());  // borrowed, not copied
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.expected_error);
        }
    }
}

TEST(CText, ZeroLengthNeverReadsThePointer) {
    // an address that would fault if it were read
    const auto* wild = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{8});
    auto r = text(wild, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
}

TEST(CText, LengthIsCheckedBeforeTheBytes) {
    // too long wins over invalid UTF-8
    const std::string bad(4097, '\xFF');
    // These bytes break both rules, so the message shows which check ran first.
    EXPECT_EQ(text(bytes_of(bad), bad.size()).error(), "FFI identifier too long");
    // only `length` bytes are looked at: the bad byte just past them is not
    const std::string tail = "abc\xFF";
    // The buffer holds four bytes but only three are declared, so the result must be valid and
    // stop before 0xFF.
    auto r = text(bytes_of(tail), 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "abc");
}

}  // namespace
}  // namespace ov_ffi::c_api
