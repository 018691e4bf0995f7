/*
 * Exercises the small base helpers one by one, mostly at their boundaries: digit ranges, counter
 * limits, file types that share bits, and the moments when a descriptor changes hands. The
 * descriptor test works on real descriptors of /dev/null and asks the kernel whether each is still
 * open, so it sees actual closes and not just the state of the object.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ov_base/file_mode.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/os_error.hpp"
#include "ov_base/saturating.hpp"
#include "ov_base/unique_fd.hpp"

namespace {

TEST(Hex, LowerCaseTwoDigitsAByte) {
    // 0x00 and 0x0f would lose digits if leading zeros were dropped.
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(ov_base::to_hex(bytes), "000fa5ff");
    EXPECT_EQ(ov_base::to_hex({}), "");

    // A SHA-256 digest touching every digit in both halves of a byte.
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 8 + 1);
    digest[31] = 0xFF;
    EXPECT_EQ(ov_base::to_hex(digest), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1ff");
}

TEST(Hex, DigestTextIsExactly64DigitsOfEitherCase) {
    EXPECT_TRUE(ov_base::is_hex_digest(std::string(64, 'a')));
    EXPECT_TRUE(ov_base::is_hex_digest(std::string(32, 'F') + std::string(32, '0')));
    EXPECT_FALSE(ov_base::is_hex_digest(std::string(63, 'a')));
    EXPECT_FALSE(ov_base::is_hex_digest(std::string(65, 'a')));
    // The length is right here, so only the digit test can reject it.
    EXPECT_FALSE(ov_base::is_hex_digest(std::string(63, 'a') + "g"));
    EXPECT_TRUE(ov_base::is_lower_hex_digit('f'));
    EXPECT_FALSE(ov_base::is_lower_hex_digit('F'));
    EXPECT_FALSE(ov_base::is_hex_digit('/'));  // neighbours of the digit ranges
    EXPECT_FALSE(ov_base::is_hex_digit(':'));
    EXPECT_FALSE(ov_base::is_hex_digit('`'));
    EXPECT_FALSE(ov_base::is_hex_digit('G'));
}

TEST(OsError, DescriptionThenNumber) {
    EXPECT_EQ(ov_base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // ELOOP is 40 in Linux's generic numbering, and the numeral is part of the expected text.
    EXPECT_EQ(ov_base::os_error_text(ELOOP), "Too many levels of symbolic links (os error 40)");
    // The fallback description already carries the number, so it appears twice.
    EXPECT_EQ(ov_base::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(Describe, GivesTheStandardText) {
    EXPECT_EQ(ov_base::os_error_description(ENOENT), "No such file or directory");
    EXPECT_EQ(ov_base::os_error_description(EACCES), "Permission denied");
}

TEST(Saturating, StopsAtTheTop) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Also shows that the function can be used in a constant expression.
    static_assert(ov_base::saturating_add<std::uint64_t>(1, 2) == 3);
    // This sum reaches the top exactly without overflowing; the next one would wrap to 0.
    EXPECT_EQ(ov_base::saturating_add<std::uint64_t>(max - 1, 1), max);
    EXPECT_EQ(ov_base::saturating_add<std::uint64_t>(max - 1, 2), max);
    EXPECT_EQ(ov_base::saturating_add<std::uint64_t>(max, max), max);
    // max / 512 is 2^55 - 1, and 512 times that is 2^64 - 512, which still fits. One more in the
    // first factor makes exactly 2^64, so the next line saturates.
    EXPECT_EQ(ov_base::saturating_mul<std::uint64_t>(max / 512, 512), max / 512 * 512);
    EXPECT_EQ(ov_base::saturating_mul<std::uint64_t>(max / 512 + 1, 512), max);
    // The limit is that of the argument type, here 32 bits.
    EXPECT_EQ(ov_base::saturating_add<std::uint32_t>(0xffffffffu, 1u), 0xffffffffu);
}

TEST(FileMode, TypesAgreeWithTheSystem) {
    struct Case {
        std::uint32_t mode;
        bool regular, directory, link;
    };
    // File types are numbers, not single flags: a socket (0140000) contains the bits of both a
    // regular file and a directory, and a block device (0060000) contains the directory bit. Only
    // comparing the whole masked value tells them apart.
    const std::vector<Case> cases = {
        {S_IFREG | 0644, true, false, false}, {S_IFDIR | 0755, false, true, false},
        {S_IFLNK | 0777, false, false, true}, {S_IFIFO | 0600, false, false, false},
        {S_IFSOCK, false, false, false},      {S_IFBLK, false, false, false},
        {S_IFCHR, false, false, false},       {0, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov_base::is_regular_file(c.mode), c.regular) << std::oct << c.mode;
        EXPECT_EQ(ov_base::is_directory(c.mode), c.directory) << std::oct << c.mode;
        EXPECT_EQ(ov_base::is_symbolic_link(c.mode), c.link) << std::oct << c.mode;
        EXPECT_EQ(ov_base::file_type(c.mode), c.mode & S_IFMT);
    }
}

// F_GETFD fails for a number that is not open. It cannot tell whose descriptor it is, so a closed
// number has to be checked before another open may reuse it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        ov_base::UniqueFd a(raw);
        ov_base::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        ov_base::UniqueFd c;
        c = std::move(b);
        // The alias has the address of c, so the assignment takes the branch where both sides are
        // one object.
        ov_base::UniqueFd& same = c;
        c = std::move(same);  // a self-move keeps the descriptor
        EXPECT_TRUE(is_open(raw));
        EXPECT_EQ(c.get(), raw);
    }
    // Of the three objects only c still held the number when the block ended; a and b had -1 and
    // closed nothing.
    EXPECT_FALSE(is_open(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        ov_base::UniqueFd d(raw);
        EXPECT_EQ(d.release(), raw);
        EXPECT_FALSE(d.valid());
    }
    // After release, d's destructor has nothing to close. The number stays open and is handed to e
    // below.
    EXPECT_TRUE(is_open(raw));

    // raw is still open, so this is certain to be a different number.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    {
        ov_base::UniqueFd e(raw);
        e.reset(other);  // closes the first, owns the second
        EXPECT_FALSE(is_open(raw));
        EXPECT_EQ(e.get(), other);
    }
    EXPECT_FALSE(is_open(other));
}

}  // namespace
