// The receipts the facade writes around a cleanup.

#include <gtest/gtest.h>

#include "orvane_engine/cleanup_receipts.hpp"

namespace orvane_engine::cleanup_receipts {
namespace {

// Carries just the two keys these tests compare; rows that need a missing state or other keys
// write their Map by hand.
Map receipt(const char* id, const char* state) { return Map{{"id", id}, {"state", state}}; }

// The lookup runs from the camel-case finding id to the snake-case one and then to the entry's own
// id, giving "S", "s" and "e" below. A null finding id counts as absent, so it falls through
// instead of yielding an empty key. For cleanup_key, jobId wins over cleanupJobId when both are
// there.
TEST(CleanupReceipts, EntryIdsPreferTheSourceFinding) {
    EXPECT_EQ(receipt_id(Map{{"id", "e"}, {"source_finding_id", "s"}, {"sourceFindingId", "S"}}), "S");
    EXPECT_EQ(receipt_id(Map{{"id", "e"}, {"source_finding_id", "s"}}), "s");
    EXPECT_EQ(receipt_id(Map{{"id", "e"}, {"source_finding_id", nullptr}}), "e");
    EXPECT_EQ(cleanup_key(Map{{"cleanupJobId", "c"}}), "c");
    EXPECT_EQ(cleanup_key(Map{{"jobId", "j"}, {"cleanupJobId", "c"}}), "j");
}

// The entry with finding f2 already has a receipt, so just f1 and e3 are added; e3 has no finding
// and goes by its own id. New receipts are appended in entry order after the existing items, which
// keep their places: f2, stranger, f1, e3.
TEST(CleanupReceipts, UnansweredEntriesGetAReceiptAndStrangersStay) {
    List items{receipt("f2", "trashed"), receipt("stranger", "skipped")};
    const List entries{Map{{"id", "e1"}, {"source_finding_id", "f1"}}, Map{{"id", "e2"}, {"source_finding_id", "f2"}},
                       Map{{"id", "e3"}}};
    add_missing_receipts(items, entries);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(*items[1].find_string("id"), "stranger");
    EXPECT_EQ(items[2], Value(no_native_receipt("f1")));
    EXPECT_EQ(items[3], Value(no_native_receipt("e3")));
    EXPECT_EQ(*items[3].find_string("reason"), kNoNativeReceipt);
    EXPECT_EQ(*items[3].find("requiresRecovery")->get_bool(), true);
}

// The rule is that each item must be trashed, deleted or cleared. An empty list therefore counts
// as complete, while an item without any state does not.
TEST(CleanupReceipts, CompletedOnlyWhenEveryItemWasCleaned) {
    struct Case {
        List items;
        bool completed;
    } cases[] = {
        {List{}, true},
        {List{receipt("a", "trashed"), receipt("b", "deleted"), receipt("c", "cleared")}, true},
        {List{receipt("a", "trashed"), receipt("b", "skipped")}, false},
        {List{receipt("a", "partial")}, false},
        {List{receipt("a", "failed")}, false},
        {List{Map{{"id", "a"}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(all_cleaned(c.items), c.completed);
}

// An error text on the tool's receipt becomes the reason; a null error gives the standard review
// text instead. The id comes out as the finding, not as the tool's job "t".
TEST(CleanupReceipts, ToolReceiptsExplainThemselves) {
    const Map ran = tool_ran(Map{{"jobId", "t"}, {"findingId", "f"}, {"state", "partial"}, {"error", nullptr}}, "f");
    EXPECT_EQ(*ran.find("id")->get_string(), "f");
    EXPECT_EQ(*ran.find("reason")->get_string(), kReviewOwningTool);
    EXPECT_EQ(*ran.find("state")->get_string(), "partial");
    const Map failed = tool_ran(Map{{"findingId", "f"}, {"error", "npm exited 1"}}, "f");
    EXPECT_EQ(*failed.find("reason")->get_string(), "npm exited 1");
    EXPECT_EQ(tool_cancelled("f"), (Map{{"id", "f"}, {"state", "skipped"}, {"reason", kToolCancelled}}));
}

}  // namespace
}  // namespace orvane_engine::cleanup_receipts
