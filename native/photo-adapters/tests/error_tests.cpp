/*
 * Checks the texts and codes of the adapter's errors and the identity by which a folder file is
 * recognised again. An error has a description with its reason, quoted and escaped, and a
 * localized sentence with only domain and code. A failure holds either such an error or a platform
 * error, and the free functions accept both. The identity packs seconds and nanoseconds into one
 * signed 64-bit count, so the last test works at the edges of that range.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ov_apple/error.hpp"
#include "ov_apple/folder_identity.hpp"

using ov_apple::OVAppleError;

TEST(OVAppleError, TextFormsOfEveryCase) {
    struct Case {
        OVAppleError error;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {OVAppleError::unavailable("thumbnail_not_local"), 0, R"(unavailable("thumbnail_not_local"))"},
        {OVAppleError::paused("thermal_pressure"), 1, R"(paused("thermal_pressure"))"},
        {OVAppleError::timeout(), 2, "timeout"},
        {OVAppleError::invalidImage(), 3, "invalidImage"},
        {OVAppleError::changedAsset(), 4, "changedAsset"},
        {OVAppleError::unsupportedMedia(), 5, "unsupportedMedia"},
        {OVAppleError::unavailable(""), 0, R"(unavailable(""))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_EQ(c.error.code(), c.code) << c.text;
        // The platform form names domain and code but never the reason.
        const auto sentence = c.error.localized_description();
        // The dot after the code ends the number, so a text with code 10 cannot pass for code 1.
        EXPECT_NE(sentence.find("OrvaneApple.OVAppleError error " + std::to_string(c.code) + "."), std::string::npos)
            << sentence;
        // A search for an empty string succeeds at position 0, so an empty reason has to be
        // skipped or the check would fail.
        if (!c.error.reason().empty()) {
            EXPECT_EQ(sentence.find(c.error.reason()), std::string::npos) << sentence;
        }
    }
}

// Escaping keeps the reason one quoted string on one line. A control character without a short
// form is written as four hexadecimal digits, while UTF-8 bytes pass unchanged.
TEST(OVAppleError, ReasonsThatWouldBreakTheQuotesAreEscaped) {
    struct Case {
        std::string reason;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"say \"cheese\"", R"(unavailable("say \"cheese\""))"},
        {"C:\\photos", R"(unavailable("C:\\photos"))"},
        {"line one\nline two", R"(unavailable("line one\nline two"))"},
        {"tab\tand\rreturn", R"(unavailable("tab\tand\rreturn"))"},
        {std::string("bell\x07", 5), R"(unavailable("bell\u0007"))"},
        {"caf\xc3\xa9", "unavailable(\"caf\xc3\xa9\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(OVAppleError::unavailable(c.reason).description(), c.text);
    EXPECT_EQ(OVAppleError::paused("a\"b").description(), R"(paused("a\"b"))");
}

TEST(OVAppleError, FailureCarriesEitherForm) {
    const ov_apple::Failure apple = OVAppleError::paused("user_cancelled");
    const ov_apple::Failure platform = ov_apple::PlatformError{"OrvaneEngine", 3, "The local engine refused (3)."};
    ASSERT_NE(ov_apple::apple_error(apple), nullptr);
    EXPECT_EQ(ov_apple::apple_error(apple)->reason(), "user_cancelled");
    // The platform form gives a null pointer, so callers have to test the result before they read
    // a reason.
    EXPECT_EQ(ov_apple::apple_error(platform), nullptr);
    EXPECT_EQ(ov_apple::description(apple), R"(paused("user_cancelled"))");
    EXPECT_EQ(ov_apple::localized_description(platform), "The local engine refused (3).");
    EXPECT_EQ(ov_apple::description(platform), R"(Error Domain=OrvaneEngine Code=3 "The local engine refused (3).")");
}

namespace {

platform::fs::Status stat_of(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t modified,
                             std::uint32_t modified_nanos, std::int64_t changed, std::uint32_t changed_nanos) {
    platform::fs::Status status;
    status.device = device;
    status.inode = inode;
    status.size = size;
    status.modified = modified;
    status.modified_nanos = modified_nanos;
    status.changed = changed;
    status.changed_nanos = changed_nanos;
    return status;
}

}  // namespace

// A recorded time is seconds times 1,000,000,000 plus nanoseconds: 1,700,000,000 s and 123,456,789
// ns give 1,700,000,000,123,456,789.
TEST(OVFolderFileIdentity, MatchesStatFieldByField) {
    const ov_apple::OVFolderFileIdentity recorded{66306, 1234, 4096, 1'700'000'000'123'456'789,
                                                  1'700'000'001'000'000'001};
    const auto same = stat_of(66306, 1234, 4096, 1'700'000'000, 123'456'789, 1'700'000'001, 1);
    ASSERT_TRUE(recorded.matches(same));
    EXPECT_EQ(ov_apple::OVFolderFileIdentity::of(same), recorded);

    struct Case {
        std::string name;
        platform::fs::Status status;
    };
    // Each status is one unit off in a single field, so a comparison that skips that field fails
    // its row.
    const std::vector<Case> differing = {
        {"device", stat_of(66307, 1234, 4096, 1'700'000'000, 123'456'789, 1'700'000'001, 1)},
        {"inode", stat_of(66306, 1235, 4096, 1'700'000'000, 123'456'789, 1'700'000'001, 1)},
        {"size", stat_of(66306, 1234, 4097, 1'700'000'000, 123'456'789, 1'700'000'001, 1)},
        {"modification nanoseconds", stat_of(66306, 1234, 4096, 1'700'000'000, 123'456'788, 1'700'000'001, 1)},
        {"modification seconds", stat_of(66306, 1234, 4096, 1'700'000'001, 123'456'789, 1'700'000'001, 1)},
        {"change", stat_of(66306, 1234, 4096, 1'700'000'000, 123'456'789, 1'700'000'001, 2)},
    };
    for (const auto& c : differing) EXPECT_FALSE(recorded.matches(c.status)) << c.name;
}

// A time or size that does not fit has no identity: of() returns nothing and matches() refuses,
// rather than wrap or clamp.
TEST(OVFolderFileIdentity, TimesAndSizesOutsideTheFieldsMatchNothing) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // The largest whole second that still fits with its nanoseconds.
    const std::int64_t last_second = max / 1'000'000'000;
    // 9,223,372,036 s and 854,775,807 ns make exactly the int64 maximum; one nanosecond more, as
    // in the first row below, overflows.
    const auto fits = stat_of(1, 2, 3, last_second, 854'775'807, -last_second, 0);
    const auto identity = ov_apple::OVFolderFileIdentity::of(fits);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->modificationNanoseconds, max);
    EXPECT_TRUE(identity->matches(fits));

    struct Case {
        std::string name;
        platform::fs::Status status;
    };
    // Division truncates toward zero, so min / 1,000,000,000 is -9,223,372,036, and one second
    // less falls below the minimum.
    const std::vector<Case> cases = {
        {"nanoseconds past the maximum", stat_of(1, 2, 3, last_second, 854'775'808, 0, 0)},
        {"seconds past the maximum", stat_of(1, 2, 3, last_second + 1, 0, 0, 0)},
        {"far past", stat_of(1, 2, 3, 0, 0, min / 1'000'000'000 - 1, 0)},
        {"huge seconds", stat_of(1, 2, 3, max, 0, 0, 0)},
        {"size past the signed range", stat_of(1, 2, static_cast<std::uint64_t>(max) + 1, 0, 0, 0, 0)},
    };
    // Holds the maximum as modification time, so code that clamped a too-late time would match it
    // by mistake.
    const ov_apple::OVFolderFileIdentity saturated{1, 2, 3, max, 0};
    for (const auto& c : cases) {
        EXPECT_FALSE(ov_apple::OVFolderFileIdentity::of(c.status)) << c.name;
        EXPECT_FALSE(saturated.matches(c.status)) << c.name;
    }
}
