#include "platform/random/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace {

TEST(Random, FillsEveryByteAndNeverRepeats) {
    // Past getrandom's 256-byte atomic size, and empty.
    for (std::size_t size : {0u, 1u, 32u, 257u, 70000u}) {
        std::string a(size, '\0'), b(size, '\0');
        ASSERT_TRUE(platform::random::fill(std::as_writable_bytes(std::span(a))));
        ASSERT_TRUE(platform::random::fill(std::as_writable_bytes(std::span(b))));
        if (size >= 32) EXPECT_NE(a, b) << size;
        // A tail left unfilled would stay zero; 32 zero bytes in a row is
        // as likely as a guess of the whole key.
        if (size >= 32) EXPECT_EQ(a.find(std::string(32, '\0')), std::string::npos) << size;
    }
}

}  // namespace
