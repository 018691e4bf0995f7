/*
 * Walks access tokens through their life: scopes are recorded as verified, a list of their ids is
 * frozen into a token, and consuming the token hands the scopes back. The verified scopes and the
 * frozen tokens are separate state, so consuming a token leaves the scopes in place, while
 * revoking a location removes its scope and also the tokens that include it. Recording must come
 * before freezing, and freezing before consuming. Two tests pass their own entropy source to
 * PreparedAccess, because their outcome depends on the seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ov_base/hex.hpp"
#include "ov_core/prepared_access.hpp"

namespace {

using namespace ov_core::safety;
using ov_core::models::FileIdentity;
using ov_core::policy::LocationKind;

// The default mode 0040755 marks a folder, so a test that needs a refusal by object type passes a
// different mode.
ApprovedScope scope(const std::string& id, const std::string& root, std::uint32_t mode = 0040755) {
    FileIdentity identity;
    identity.device = 7;
    // The inode depends on the id alone: two scopes with id "a" share an identity even when their
    // roots differ.
    identity.inode = std::hash<std::string>{}(id);
    identity.mode = mode;
    return ApprovedScope{id, root, identity, LocationKind::Personal};
}

bool is_lower_hex_token(const std::string& t) {
    return t.size() == 64 && std::all_of(t.begin(), t.end(), ov_base::is_lower_hex_digit);
}

TEST(PreparedAccess, RecordRefusesNonFoldersAndBadShapes) {
    PreparedAccess access;
    // 0120777 is the mode of a symbolic link and 0100644 that of a regular file. The two calls
    // after them keep the folder mode, so there it is the path that is refused: one is relative,
    // the other contains "..".
    EXPECT_EQ(access.record_verified(scope("a", "/Users/a/Downloads", 0120777)).error(), SafetyError::Protected);
    EXPECT_EQ(access.record_verified(scope("a", "/Users/a/file", 0100644)).error(), SafetyError::Protected);
    EXPECT_EQ(access.record_verified(scope("a", "Downloads")).error(), SafetyError::Protected);
    EXPECT_EQ(access.record_verified(scope("a", "/Users/a/../b")).error(), SafetyError::Protected);
    EXPECT_TRUE(access.verified().empty());
    EXPECT_EQ(text(SafetyError::Protected), "location is protected");

    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Desktop")).has_value());
    EXPECT_EQ(access.verified().at("a").root, "/Users/a/Desktop");  // the later scope is kept
}

TEST(PreparedAccess, TokensAreSingleUseAndKeepFreezeOrder) {
    PreparedAccess access;
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    ASSERT_TRUE(access.record_verified(scope("b", "/Users/a/Desktop")).has_value());

    // The reverse of the order of recording, and also of sorted order, so getting "b" before "a"
    // back proves that the token kept the order of this list.
    const std::vector<std::string> ids = {"b", "a"};
    auto first = access.freeze(ids);
    auto second = access.freeze(ids);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(is_lower_hex_token(*first)) << *first;
    EXPECT_NE(*first, *second);

    auto scopes = access.consume(*first);
    ASSERT_TRUE(scopes.has_value());
    ASSERT_EQ(scopes->size(), 2u);
    EXPECT_EQ((*scopes)[0].id, "b");
    EXPECT_EQ((*scopes)[1].id, "a");

    auto again = access.consume(*first);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(text(again.error()), "unknown or already used access token");
    EXPECT_TRUE(access.consume(*second).has_value());  // the other token still works, once
    EXPECT_FALSE(access.consume(*second).has_value());
    EXPECT_FALSE(access.consume("").has_value());
    EXPECT_EQ(access.verified().size(), 2u);  // freezing leaves the verified scopes
}

TEST(PreparedAccess, FreezeNeedsEveryIdVerified) {
    PreparedAccess access;
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    // One unverified id, here "b", refuses the whole list, and no token is left behind for the
    // verified part.
    const std::vector<std::string> ab = {"a", "b"};
    auto refused = access.freeze(ab);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(text(refused.error()), "access has not been verified");
    EXPECT_TRUE(access.frozen().empty());
    // An empty list is refused as well, so there is no token that grants nothing.
    EXPECT_EQ(access.freeze({}).error(), SafetyError::Unverified);
}

TEST(PreparedAccess, EntropyFailureFreezesNothing) {
    PreparedAccess access([](std::span<std::byte, 32>) { return false; });
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    const std::vector<std::string> a = {"a"};
    EXPECT_EQ(access.freeze(a).error(), SafetyError::Unverified);
    EXPECT_TRUE(access.frozen().empty());
}

TEST(PreparedAccess, TokenIsTheBlake3DigestOfTheSeed) {
    PreparedAccess access([](std::span<std::byte, 32> out) {
        // A constant seed makes the token predictable, and makes the second freeze below arrive at
        // the same token while the first is still live.
        std::memset(out.data(), 0, out.size());
        return true;
    });
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    const std::vector<std::string> a = {"a"};
    // BLAKE3 of 32 zero bytes.
    EXPECT_EQ(access.freeze(a).value(), "2ada83c1819a5372dae1238fc1ded123c8104fdaa15862aaee69428a1820fcda");
    // The same seed again must not hand out a live token a second time.
    EXPECT_EQ(access.freeze(a).error(), SafetyError::Unverified);
}

TEST(PreparedAccess, RevokeDropsEveryTokenThatIncludesTheLocation) {
    PreparedAccess access;
    ASSERT_TRUE(access.record_verified(scope("a", "/Users/a/Downloads")).has_value());
    ASSERT_TRUE(access.record_verified(scope("b", "/Users/a/Desktop")).has_value());
    const std::vector<std::string> ab = {"a", "b"}, a = {"a"}, b = {"b"};
    auto with_both = access.freeze(ab).value();
    auto with_a = access.freeze(a).value();
    auto with_b = access.freeze(b).value();

    // Both tokens that include "a" die, even the one that also holds "b", while the token for "b"
    // alone survives.
    access.revoke("a");
    EXPECT_EQ(access.consume(with_both).error(), SafetyError::UnknownToken);
    EXPECT_EQ(access.consume(with_a).error(), SafetyError::UnknownToken);
    EXPECT_EQ(access.freeze(a).error(), SafetyError::Unverified);
    auto kept = access.consume(with_b);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->at(0).id, "b");
    access.revoke("missing");  // nothing to forget is fine
}

}  // namespace
