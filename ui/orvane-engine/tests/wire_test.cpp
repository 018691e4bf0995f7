/*
 * Pins down the wire codec's byte layout, its refusal of malformed input, and the equality rules
 * of the records it carries. Most tests fill a dto record, pass it through wire::encode and
 * wire::decode, and compare fields or exact bytes. The mapped types are decoded from the same
 * bytes as the plain records, and their maps must match what the map_ functions build from the
 * record in memory. Each test builds its own values, so none depends on another's order.
 */
#include "orvane_engine/wire.hpp"

#include "orvane_engine/mapped.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace orvane_engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Wire, EmptyListsAndAbsentOptionalsTakeTheirFewBytes) {
    // A list starts with a four-byte count, so an empty one is four zero bytes, while an absent
    // optional is a single zero presence byte.
    EXPECT_EQ(wire::encode(dto::Strings{}), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(wire::encode(std::optional<std::string>{}), Bytes{0});
    dto::PhotoSelectionMember member;
    member.assetId = "a";
    member.favorite = true;
    member.protected_ = true;
    // id, favorite, two absent doubles, four flags
    EXPECT_EQ(wire::encode(member), (Bytes{1, 0, 0, 0, 'a', 1, 0, 0, 1, 0, 0, 0}));
    // The presence byte was already among the 12 bytes and only flips its value, so setting the
    // score adds just the double's 8 bytes, giving 20.
    member.score = 0.5;
    EXPECT_EQ(wire::encode(member).size(), 12u + 8u);
}

TEST(Wire, UnsignedValuesKeepTheirWholeRange) {
    dto::FileIdentity identity;
    // These values lie above the signed maximum of their width, so a decoder that passes them
    // through a signed or narrower type without restoring them would fail here. The -1 checks the
    // opposite case, a field that must stay signed.
    identity.device = std::numeric_limits<std::uint64_t>::max();
    identity.inode = std::uint64_t{1} << 63;
    identity.mode = 0xffffffffu;
    identity.modified = -1;
    const auto back = wire::decode<dto::FileIdentity>(wire::encode(identity));
    EXPECT_EQ(back.device, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(back.inode, std::uint64_t{1} << 63);
    EXPECT_EQ(back.mode, 0xffffffffu);
    EXPECT_EQ(back.modified, -1);
}

TEST(Wire, ABareFindingAndAFullEventPayloadRoundTrip) {
    dto::Finding finding;
    finding.id = "f";
    finding.extras = "{\"members\":[]}";
    const Bytes bytes = wire::encode(finding);
    const auto back = wire::decode<dto::Finding>(bytes);
    EXPECT_FALSE(back.path);
    EXPECT_FALSE(back.identity);
    EXPECT_FALSE(back.snapshot);
    EXPECT_EQ(back.extras, finding.extras);

    dto::EventPayload payload;
    payload.type = "complete";
    dto::ScanSummary summary;
    summary.files = 1;
    summary.metadataBytes = 13;
    summary.coverageComplete = true;
    payload.summary = summary;
    const Bytes full = wire::encode(payload);
    // Dropping the summary leaves its presence byte in place as zero, so that byte cancels out of
    // the size difference and 11 * 8 + 2 = 90 bytes remain.
    payload.summary.reset();
    // eleven counters of 8 bytes and two flags, behind the presence byte
    EXPECT_EQ(full.size() - wire::encode(payload).size(), 11u * 8u + 2u);
    const auto decoded = wire::decode<dto::EventPayload>(full);
    ASSERT_TRUE(decoded.summary);
    EXPECT_EQ(decoded.summary->metadataBytes, 13u);
    EXPECT_TRUE(decoded.summary->coverageComplete);
}

TEST(Wire, StoredTimesStayTheTextThatWasSent) {
    dto::StoredIdentity identity;
    // At 22 digits this exceeds even an unsigned 64-bit integer, so parsing it into a number on
    // the way would lose it.
    identity.modified_ns = "1700000000123456789012";
    identity.changed_ns = "-5";
    const auto back = wire::decode<dto::StoredIdentity>(wire::encode(identity));
    EXPECT_EQ(back.modified_ns, "1700000000123456789012");
    EXPECT_EQ(back.changed_ns, "-5");
}

TEST(Wire, MalformedRepliesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each case breaks a different rule when read as a string: a length of 5 with one byte behind
    // it, 0xc3 without a valid continuation byte, a length of 2147483647 with nothing behind it,
    // and a complete empty string followed by a stray byte.
    const Case cases[] = {
        {"ends early", Bytes{5, 0, 0, 0, 'a'}},
        {"not UTF-8", Bytes{2, 0, 0, 0, 0xc3, 0x28}},
        {"a count beyond the bytes", Bytes{0xff, 0xff, 0xff, 0x7f}},
        {"bytes left over", Bytes{0, 0, 0, 0, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(wire::decode<std::string>(c.bytes), wire::WireError);
    }
    // a negative list count is an empty list
    EXPECT_TRUE(wire::decode<dto::Strings>(Bytes{0xfe, 0xff, 0xff, 0xff}).empty());
    // Unlike a list count, an enum value outside the known range is refused rather than replaced
    // by a default.
    EXPECT_THROW(wire::decode<dto::FindingTier>(Bytes{0xff, 0xff, 0xff, 0xff}), wire::WireError);
    EXPECT_EQ(wire::decode<dto::FindingTier>(Bytes{3, 0, 0, 0}), dto::FindingTier::unreadable);
    // A bool is true for this nonzero byte too, not just for 1.
    EXPECT_EQ(wire::decode<bool>(Bytes{0x80}), true);
}

// The answers with a long list of entries, mapped entry by entry as they are
// read, are the maps the whole record's mapping makes; bytes that end early
// still refuse the reply.
TEST(Wire, LongEntryListsMapAsTheirWholeRecordMaps) {
    dto::CleanupEntry a;
    a.id = "c:f";
    a.job_id = "c";
    a.original = "/home/u/f";
    a.trash = "/home/u/.Trash/f";
    a.expected.fingerprint = "fp";
    a.source_finding_id = "f";
    a.extras = R"({"duplicateProof":{"digest":"d","members":[{"path":"/k"}]},"parents":[],"sourceFindingId":"f"})";
    // The two entries differ in snapshot, state, error and extras, so the entry-by-entry mapping
    // is checked with optional parts both absent and present.
    dto::CleanupEntry b = a;
    b.id = "c:g";
    b.trash_snapshot = dto::StoredSnapshot{};
    b.state = dto::CleanupState::trashed;
    b.terminal_error = "gone";
    b.extras = "{}";
    const dto::List<dto::CleanupEntry> entries({a, b});

    dto::CleanupPlan plan;
    plan.cleanupJobId = "c";
    plan.entries = entries;
    plan.tools = dto::List<dto::PreparedTool>({dto::PreparedTool{"t", "g"}});
    plan.extras = R"({"authorized":true,"scanJobId":"s"})";
    EXPECT_EQ(wire::decode<MappedCleanupPlan>(wire::encode(plan)).map, map_plan(plan).map);

    dto::RestorePlan restore;
    restore.sessionId = "c";
    restore.entries = entries;
    restore.skipped = dto::List<dto::SkippedRestore>({dto::SkippedRestore{"c:h", "restore refused: Collision"}});
    restore.requiresNativeNoReplaceMove = true;
    EXPECT_EQ(wire::decode<MappedRestorePlan>(wire::encode(restore)).map, map_restore_plan(restore).map);

    dto::Recovery recovery;
    recovery.id = "c";
    recovery.kind = "cleanup";
    recovery.restorable = true;
    recovery.items = entries;
    recovery.awaitingBytes = 8192;
    recovery.unverifiedAwaitingBytes = 0;
    recovery.extras = R"({"requiresAttention":false})";
    EXPECT_EQ(wire::decode<MappedRecovery>(wire::encode(recovery)).map, map_recovery(recovery).map);
    // a cleanup's result takes only the accounting: the items are not mapped at all
    platform::channel::Map accounting = map_recovery(recovery).map;
    // Everything except the items must still match, so the decoder has to step over the entries
    // correctly to reach the fields encoded after them.
    accounting.erase("items");
    EXPECT_EQ(wire::decode<MappedRecoveryAccounting>(wire::encode(recovery)).map, accounting);

    Bytes early = wire::encode(plan);
    // Losing just the final byte must fail the whole decode, even though the entries before it
    // were complete.
    early.pop_back();
    EXPECT_THROW(wire::decode<MappedCleanupPlan>(early), wire::WireError);
}

TEST(Records, EqualityByValueListsByIdentityAndNaNNeverEqual) {
    dto::PreparedScan a;
    a.jobId = "j";
    a.roots = dto::Strings{"/home"};
    dto::PreparedScan b = a;  // shares the list
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<dto::PreparedScan>{}(a), std::hash<dto::PreparedScan>{}(b));
    b.roots = dto::Strings{"/home"};  // equal elements, another list
    EXPECT_NE(a, b);
    // Sharing the list again makes the access token the only difference, so the next check can't
    // pass because of the roots.
    b.roots = a.roots;
    b.accessToken = "t";
    EXPECT_NE(a, b);

    dto::HistorySession session;
    session.created = std::nan("");
    const dto::HistorySession copy = session;
    EXPECT_EQ(session, session);  // a record equals itself
    // The copy holds the same NaN, but comparing the fields of two separate objects meets NaN !=
    // NaN, so they differ.
    EXPECT_NE(session, copy);
    dto::PhotoSelectionMember member;
    member.score = std::nan("");
    const dto::PhotoSelectionMember other = member;
    EXPECT_NE(member, other);

    // Collapsing the duplicate needs the hash and equality to agree for two copies that share one
    // list.
    std::unordered_set<dto::PreparedScan> set{a, a};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(dto::to_string(dto::FindingTier::review), "FindingTier.review");
    // The trailing underscore exists only because protected is a C++ keyword, and word leaves it
    // out.
    EXPECT_EQ(dto::word(dto::FindingTier::protected_), "protected");
    EXPECT_EQ(dto::word(dto::FindingAction::photoDelete), "photoDelete");
}

}  // namespace
}  // namespace orvane_engine
