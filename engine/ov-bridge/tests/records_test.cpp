/*
 * Pins the byte layout of the bridge's record types and checks that records survive a round trip.
 * Layout tests build a record, run it through encoded() and compare the result with bytes put
 * together from cat, text and kNone; round-trip tests pass those bytes to decoded(), which also
 * insists that every byte was consumed. The last test ties content_hash() to the SHA-256 digest of
 * the interface definition file, so editing that file changes the expected hash.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <bit>
#include <fstream>
#include <sstream>

#include "ov_bridge/api/engine.hpp"
#include "wire_support.hpp"

namespace ov_bridge::testing {
namespace {

using namespace api::dto;
using api::engine::EngineCapabilities;

const Bytes kNone = {0};
// Takes a std::string so that a literal is converted first; encoded("t") would deduce a char array
// instead. The expected texts come from the codec itself, so their own format is pinned by the
// worked examples of the wire tests, not here.
Bytes text(const std::string& s) { return encoded(s); }

TEST(Records, APayloadOfOnlyATypeHasFivePresenceBytesThenExtrasThenThree) {
    EventPayload p;
    p.type = "progress";
    p.extras = "{}";
    EXPECT_EQ(encoded(p), cat({text("progress"), {0, 0, 0, 0, 0}, {2, 0, 0, 0, 0x7B, 0x7D}, {0, 0, 0}}));
}

TEST(Records, AFindingWithoutPathIdentityAndSnapshotCarriesOneAbsentByteForEach) {
    Finding f;
    f.id = "file-1";
    f.title = "t";
    f.category = "Developer";
    f.action = FindingAction::trash;
    f.tier = FindingTier::review;
    f.bytes = 5;
    f.bytesKnown = true;
    f.extras = "{}";
    // the action's position comes before the tier's, in declaration order
    const Bytes expected = cat({text("file-1"),
                                text("t"),
                                kNone,
                                text("Developer"),
                                {2, 0, 0, 0},
                                {1, 0, 0, 0},
                                encoded(std::uint64_t{5}),
                                {1},
                                kNone,
                                kNone,
                                text("{}")});
    EXPECT_EQ(encoded(f), expected);
    EXPECT_EQ(decoded<Finding>(expected).value(), f);

    f.path = "/a";
    f.identity = FileIdentity{.device = 1, .mode = 0755, .modified = -3, .flags = 9};
    const auto with = encoded(f);
    // The three presence bytes are already in the expected size; they only change from 0 to 1. The
    // path "/a" adds a four-byte count and 2 characters, the identity 72 bytes, so the record
    // grows by 78. The snapshot stays absent.
    EXPECT_EQ(with.size(), expected.size() + 6 + (8 * 8 + 4 * 2));
    EXPECT_EQ(decoded<Finding>(with).value(), f);
}

TEST(Records, AHistorySessionKeepsTheExactBitsOfItsCreationTime) {
    HistorySession h;
    h.id = "s";
    h.created = 1700000000.5;
    h.extras = "{}";
    const Bytes b = encoded(h);
    const Bytes created = encoded(std::bit_cast<std::uint64_t>(1700000000.5));
    // after the id: kind, destination, status and restorable, all absent
    const std::size_t at = text("s").size() + 4;
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 8), created);
    // 1700000000.5 is the double 0x41D954FC40200000, written lowest byte first. The half second
    // sits in the 0x20 byte, so a codec that cut the time to whole seconds would show a zero
    // there.
    EXPECT_EQ(created, (Bytes{0x00, 0x00, 0x20, 0x40, 0xFC, 0x54, 0xD9, 0x41}));
    EXPECT_EQ(decoded<HistorySession>(b).value(), h);
}

// An empty list is still written as a four-byte count of zero, not left out, so the reader meets
// the same sequence of fields with or without tools.
TEST(Records, APlanWithoutToolsCarriesAZeroToolCount) {
    CleanupPlan plan;
    plan.cleanupJobId = "cleanup-1";
    plan.extras = R"({"authorized":true})";
    EXPECT_EQ(encoded(plan), cat({{1}, text("cleanup-1"), kNone, {0, 0, 0, 0}, {0, 0, 0, 0}, text(plan.extras)}));
}

TEST(Records, CapabilitiesAreSevenBytes) {
    EXPECT_EQ(encoded(api::engine::kCapabilities), (Bytes{1, 0, 0, 0, 1, 1, 0}));
}

// A round trip cannot notice two fields swapped in both encoder and decoder; the tests with
// literal bytes cover order. The records are filled by position, so a new or moved member means
// revisiting these initializers.
TEST(Records, EveryResultRecordReadsBackWhatWasWritten) {
    StoredSnapshot stored{{1, 2, 0100644, 1, 10, "1700000000000000001", "-5"}, "fp", 4096, 1};
    CleanupEntry entry{"e",          "cleanup-1",      "/a", "/t", stored, stored, CleanupState::needs_attention, "f",
                       std::nullopt, R"({"note":"x"})"};
    Recovery recovery{"s", "cleanup", std::nullopt, false, {entry, entry}, 9, true, 3, std::nullopt, "{}"};
    RestorePlan restore{"s", {entry}, {{"e2", "gone"}}, true};
    ToolReceipt receipt{"t",   "f",    ToolOutcome::partial, -1,   true, Snapshot{{}, "fp", 1, 2},
                        false, "boom", "regenerates",        true, false};
    ResumeResult resume{true, {"/r"}, "filesystem", "j", {"j", 3, true, {"/r"}, 7, "{}"}, 12, false, true, "{}"};
    ResumableScan scan{"j", "paused", {"/a", "/b"}, 1700000000000, true, false};
    Event event{42, "j", {"done", "j", std::nullopt, "completed", 1, 2, "{}", 3, 4, ScanSummary{1, 2, 3}}};
    EXPECT_EQ(decoded<Recovery>(encoded(recovery)).value(), recovery);
    EXPECT_EQ(decoded<RestorePlan>(encoded(restore)).value(), restore);
    EXPECT_EQ(decoded<ToolReceipt>(encoded(receipt)).value(), receipt);
    EXPECT_EQ(decoded<ResumeResult>(encoded(resume)).value(), resume);
    EXPECT_EQ(decoded<ResumableScan>(encoded(scan)).value(), scan);
    EXPECT_EQ(decoded<Event>(encoded(event)).value(), event);
    EXPECT_EQ(decoded<EngineCapabilities>(encoded(api::engine::kCapabilities)).value(), api::engine::kCapabilities);
    // a record cut short anywhere fails instead of reading past the bytes
    const Bytes whole = encoded(recovery);
    // Tries prefixes of 0, 7, 14 and so on, stopping short of the full length, which would decode.
    // Since 7 is no multiple of 4 or 8, the cuts fall at varying places inside counts and numbers.
    for (std::size_t n = 0; n < whole.size(); n += 7)
        EXPECT_FALSE(decoded<Recovery>(Bytes(whole.begin(), whole.begin() + n)).has_value()) << n;
}

// The input is laid out by hand, independent of the encoder. The bytes after the score alternate
// 0, 1, 0, 1, 0, so reading two neighbours in the wrong order breaks an expectation.
TEST(Records, ThePhotoMemberArgumentDecodesInOrder) {
    const Bytes b = cat({text("asset"), {1}, {1}, encoded(0.25), kNone, {1}, {0}, {1}, {0}});
    const auto m = decoded<PhotoSelectionMember>(b).value();
    EXPECT_EQ(m.assetId, "asset");
    EXPECT_TRUE(m.favorite);
    EXPECT_EQ(m.score, 0.25);
    EXPECT_FALSE(m.diversity);
    EXPECT_TRUE(m.protected_);
    EXPECT_FALSE(m.globalKeeperAnchor);
    EXPECT_TRUE(m.utilityOnly);
    EXPECT_FALSE(m.qualityOnly);
}

TEST(InterfaceHash, IsTheHeadOfTheDefinitionFilesDigest) {
    std::ifstream in(OV_BRIDGE_DEFINITION, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // A definition file that cannot be opened also leaves the string empty; stopping here keeps
    // that apart from a real hash mismatch.
    ASSERT_FALSE(s.empty());
    unsigned char digest[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(s.data(), s.size(), digest, &n, EVP_sha256(), nullptr), 1);
    // The first digest byte becomes the highest: 12 34 56 78 gives 0x12345678. From 0x80000000 up,
    // the signed value compared below is negative but has the same bits.
    const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3];
    EXPECT_EQ(api::content_hash(), static_cast<std::int32_t>(head));
    EXPECT_EQ(api::content_hash(), api::content_hash());
}

}  // namespace
}  // namespace ov_bridge::testing
