/*
 * Builds and checks the receipt maps that a cleanup returns for its items. The readers at the top
 * turn absent or null keys into empty text or an empty list, and the makers in the middle give
 * each outcome its state and reason. After the native receipts are in, add_missing_receipts fills
 * the gaps by id, and all_cleaned then judges the list.
 */
#include "orvane_engine/cleanup_receipts.hpp"

#include <unordered_set>

#include "orvane_engine/typed_contract.hpp"

namespace orvane_engine::cleanup_receipts {

std::string text_of(const Map& map, std::string_view key) {
    const Value* value = map.find(key);
    if (!value || value->is_null()) return {};
    return typed_contract::value_text(*value);
}

const List& list_of(const Map& map, std::string_view key) {
    // A reference is returned, so the empty fallback has to be static; a local list would be gone
    // before the caller reads it.
    static const List kNone;
    const Value* value = map.find(key);
    if (value)
        if (const List* list = value->get_list()) return *list;
    return kNone;
}

std::string cleanup_key(const Map& plan) {
    const Value* job = plan.find("jobId");
    if (job && !job->is_null()) return typed_contract::value_text(*job);
    return text_of(plan, "cleanupJobId");
}

// The first key that is present and not null wins, so an entry with both sourceFindingId and id is
// known by sourceFindingId.
std::string receipt_id(const Map& entry) {
    for (std::string_view key : {"sourceFindingId", "source_finding_id", "id"}) {
        const Value* value = entry.find(key);
        if (value && !value->is_null()) return typed_contract::value_text(*value);
    }
    return {};
}

Map cancelled_before_native(const std::string& id) {
    return Map{{"id", id}, {"state", "skipped"}, {"reason", kCancelledBeforeNative}};
}

Map no_native_receipt(const std::string& id) {
    return Map{{"id", id}, {"state", "skipped"}, {"requiresRecovery", true}, {"reason", kNoNativeReceipt}};
}

Map tool_ran(Map receipt, const std::string& finding_id) {
    const Value* error = receipt.find("error");
    std::string reason = error && !error->is_null() ? typed_contract::value_text(*error) : std::string(kReviewOwningTool);
    receipt.set("id", finding_id);
    receipt.set("reason", std::move(reason));
    return receipt;
}

Map tool_failed(const std::string& finding_id, const std::string& reason) {
    return Map{{"id", finding_id}, {"state", "skipped"}, {"reason", reason}, {"requiresRecovery", true}};
}

Map tool_cancelled(const std::string& finding_id) {
    return Map{{"id", finding_id}, {"state", "skipped"}, {"reason", kToolCancelled}};
}

// With items for "a" and entries "a" and "b", only "b" gets a receipt, placed at the end; existing
// items keep their order.
void add_missing_receipts(List& items, const List& entries) {
    std::unordered_set<std::string> answered;
    answered.reserve(items.size());
    for (const Value& item : items)
        if (const Value* id = item.find("id")) answered.insert(typed_contract::value_text(*id));
    for (const Value& entry : entries) {
        const Map* map = entry.get_map();
        std::string id = map ? receipt_id(*map) : std::string();
        if (!answered.contains(id)) items.emplace_back(no_native_receipt(id));
    }
}

// One item without a state, or with any other state, makes this false; an empty list gives true.
bool all_cleaned(const List& items) {
    for (const Value& item : items) {
        const std::string* state = item.find_string("state");
        if (!state || (*state != "trashed" && *state != "deleted" && *state != "cleared")) return false;
    }
    return true;
}

}  // namespace orvane_engine::cleanup_receipts
