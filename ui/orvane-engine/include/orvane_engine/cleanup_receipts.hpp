#pragma once
// The receipts that the facade writes itself around a cleanup (entries it
// never sent, entries the adapter left unanswered, owning-tool jobs) and the
// readings of a cleanup plan they need. Pure functions on platform maps.

#include <string>
#include <string_view>

#include "platform/channel/value.hpp"

namespace orvane_engine::cleanup_receipts {

using platform::channel::List;
using platform::channel::Map;
using platform::channel::Value;

inline constexpr std::string_view kCancelledBeforeNative = "Cancelled before native cleanup.";
inline constexpr std::string_view kNoNativeReceipt =
    "No native receipt for this item; review the saved recovery session.";
inline constexpr std::string_view kNoReceiptList =
    "Native cleanup returned no per-item receipt; review the saved recovery session.";
inline constexpr std::string_view kToolCancelled = "Cancelled before this owning-tool attempt.";
inline constexpr std::string_view kReviewOwningTool = "Review the owning tool and remaining cache.";

// The text of a key, or empty when it is absent or null.
std::string text_of(const Map& map, std::string_view key);
// The list under a key, or an empty list; read in place, never copied (a
// plan's entries are tens of thousands of maps).
const List& list_of(const Map& map, std::string_view key);

// The plan's "jobId", else its "cleanupJobId": the id the controller cancels.
std::string cleanup_key(const Map& plan);
// The id an entry's receipt carries: "sourceFindingId", "source_finding_id", "id".
std::string receipt_id(const Map& entry);

Map cancelled_before_native(const std::string& id);
Map no_native_receipt(const std::string& id);
// A tool receipt map of a job that ran, with "id" and "reason" added.
Map tool_ran(Map receipt, const std::string& finding_id);
Map tool_failed(const std::string& finding_id, const std::string& reason);
Map tool_cancelled(const std::string& finding_id);

// Appends a no-receipt receipt, in entry order, for every entry whose id no
// item carries. One pass over each list.
void add_missing_receipts(List& items, const List& entries);
// Every item trashed, deleted or cleared (true for none).
bool all_cleaned(const List& items);

}  // namespace orvane_engine::cleanup_receipts
