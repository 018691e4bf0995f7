/*
 * Turns the engine's typed records into the key and value maps sent over the channel, and reads
 * photo selection members back the other way. Each contract builds its map from one record, and
 * the larger ones nest the maps of the smaller, as a cleanup plan does with its entries and their
 * snapshots. Records that carry extras start from those, and the typed fields are written
 * afterwards. The functions share no state, so they can be called in any order.
 */
#include "orvane_engine/typed_contract.hpp"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/channel/value_json.hpp"
#include "typed_contract_parts.hpp"

namespace orvane_engine::typed_contract {

using namespace detail;

// Uses the signed form as long as the number fits, so 5 becomes a signed 5, while
// 9223372036854775808, one past the signed limit, stays unsigned. Readers have to expect both
// forms.
Value _u64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::int64(static_cast<std::int64_t>(value));
    return Value::uint64(value);
}

std::string _cleanupState(dto::CleanupState state) { return std::string(dto::word(state)); }

// Gives text for any kind of value: numbers in decimal, strings as they are, and lists or maps as
// JSON.
std::string value_text(const Value& value) {
    if (value.is_null()) return "null";
    if (const bool* b = value.get_bool()) return *b ? "true" : "false";
    if (const std::uint64_t* u = value.get_uint64()) return std::to_string(*u);
    if (auto n = value.get_int()) return std::to_string(*n);
    if (const std::string* s = value.get_string()) return *s;
    auto json = platform::channel::to_json(value);
    // A value that cannot be turned into JSON gives an empty string instead of an exception.
    return json ? json->dump() : std::string();
}

// Reads loosely typed input: flags and the id are lenient, while a score or diversity that is
// present but not a number is refused.
dto::PhotoSelectionMember selectionMember(const Map& member) {
    dto::PhotoSelectionMember out;
    const auto flag = [&](std::string_view key) {
        const Value* v = member.find(key);
        // Only a real boolean true sets a flag. A missing key, the number 1 or the text "true" all
        // count as false.
        return v != nullptr && v->get_bool() != nullptr && *v->get_bool();
    };
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const Value* v = member.find(key);
        // A missing number is allowed and stays unset, which differs from a present value of the
        // wrong type, refused below.
        if (v == nullptr) return std::nullopt;
        auto n = v->get_number();
        if (!n) throw ContractError("member \"" + std::string(key) + "\" must be a number");
        return n;
    };
    // "id" wins over "assetId", and a number is accepted as its decimal text. With neither key
    // assetId keeps its default.
    if (const Value* id = member.find("id")) out.assetId = value_text(*id);
    else if (const Value* asset = member.find("assetId")) out.assetId = value_text(*asset);
    out.favorite = flag("favorite");
    out.score = number("score");
    // Quality stands in for a missing score: no score and quality 0.8 gives 0.8. Unlike a
    // malformed score, a quality that is not a number is ignored and the score stays unset.
    if (!out.score)
        if (const Value* quality = member.find("quality"))
            if (auto n = quality->get_number()) out.score = n;
    out.diversity = number("diversity");
    out.protected_ = flag("protected");
    out.globalKeeperAnchor = flag("globalKeeperAnchor");
    out.utilityOnly = flag("utilityOnly");
    out.qualityOnly = flag("qualityOnly");
    return out;
}

// The maps without extras start empty: their keys are appended, never searched for.
Map ScanSummaryContract::toPlatformMap(const dto::ScanSummary& r) {
    Map m;
    // One place for each of the thirteen keys appended below; raise it when a key is added.
    m.reserve(13);
    m.append("files", u64(r.files));
    m.append("directories", u64(r.directories));
    m.append("skipped", u64(r.skipped));
    m.append("bytesRead", u64(r.bytesRead));
    m.append("partialHashes", u64(r.partialHashes));
    m.append("fullHashes", u64(r.fullHashes));
    m.append("cacheHits", u64(r.cacheHits));
    m.append("partialCacheHits", u64(r.partialCacheHits));
    m.append("duplicateGroups", u64(r.duplicateGroups));
    m.append("elapsedMs", u64(r.elapsedMs));
    m.append("cancelled", r.cancelled);
    m.append("coverageComplete", r.coverageComplete);
    m.append("metadataBytes", u64(r.metadataBytes));
    return m;
}

Map EventPayloadContract::toPlatformMap(const dto::EventPayload& r) {
    bool overlap = false;
    // The key list names each typed field written below, and the number is how many of them this
    // record has, as every has_value() adds 0 or 1. A record with only jobId and phase set gives
    // 3, counting type. A new field has to be added in all three places.
    Map m = extras_for(r.extras,
                       {"type", "bytesRead", "total", "summary", "jobId", "phase", "status", "processed", "elapsedMs"},
                       1 + r.bytesRead.has_value() + r.total.has_value() + r.summary.has_value() +
                           r.jobId.has_value() + r.phase.has_value() + r.status.has_value() +
                           r.processed.has_value() + r.elapsedMs.has_value(),
                       overlap);
    // Needs the overlap result of extras_for, so the extras must be read first.
    Typed t(m, overlap);
    t.put("type", text(r.type));
    t.put_if("bytesRead", r.bytesRead, u64);
    t.put_if("total", r.total, u64);
    t.put_if("summary", r.summary, [](const auto& s) { return Value(ScanSummaryContract::toPlatformMap(s)); });
    t.put_if("jobId", r.jobId, text);
    t.put_if("phase", r.phase, text);
    t.put_if("status", r.status, text);
    t.put_if("processed", r.processed, u64);
    t.put_if("elapsedMs", r.elapsedMs, u64);
    return m;
}

Map ResumableScanContract::toPlatformMap(const dto::ResumableScan& r) {
    Map m;
    m.set("jobId", text(r.jobId));
    m.set("status", text(r.status));
    m.set("roots", strings(r.roots));
    m.set("updatedMs", u64(r.updatedMs));
    m.set("requiresFreshEnumeration", r.requiresFreshEnumeration);
    m.set("resumeAvailable", r.resumeAvailable);
    return m;
}

Map HistoryItemContract::toPlatformMap(const dto::HistoryItem& r) {
    // The extras go in first, so a typed field with the same key replaces the extra one and not
    // the reverse.
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("path", text(r.path));
    // state and bytes keep their keys even when unset, while trashPath is left out, so a reader
    // has to handle both a null and a missing key.
    m.set("state", or_null(r.state, text));
    m.set("bytes", or_null(r.bytes, u64));
    set_if(m, "trashPath", r.trashPath, text);
    return m;
}

Map HistoryContract::toPlatformMap(const dto::HistorySession& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("created", Value(r.created));
    set_if(m, "kind", r.kind, text);
    set_if(m, "destination", r.destination, text);
    set_if(m, "status", r.status, text);
    set_if(m, "restorable", r.restorable, [](bool b) { return Value(b); });
    // Each item is converted by HistoryItemContract, so its own extras stay inside the item and do
    // not mix with the session's.
    m.set("items", maps<HistoryItemContract>(r.items));
    m.set("awaitingBytes", u64(r.awaitingBytes));
    m.set("awaitingBytesKnown", r.awaitingBytesKnown);
    m.set("unverifiedAwaitingBytes", or_null(r.unverifiedAwaitingBytes, u64));
    m.set("actualReclaimedBytes", or_null(r.actualReclaimedBytes, u64));
    return m;
}

Map StoredIdentityContract::toPlatformMap(const dto::StoredIdentity& r) {
    Map m;
    m.set("device", u64(r.device));
    m.set("inode", u64(r.inode));
    m.set("mode", Value(r.mode));
    m.set("links", u64(r.links));
    m.set("size", u64(r.size));
    // Both nanosecond times travel as text, unlike the numeric fields around them, so a reader
    // must not expect a number here.
    m.set("modified_ns", text(r.modified_ns));
    m.set("changed_ns", text(r.changed_ns));
    return m;
}

Map StoredSnapshotContract::toPlatformMap(const dto::StoredSnapshot& r) {
    Map m;
    m.set("identity", StoredIdentityContract::toPlatformMap(r.identity));
    m.set("fingerprint", text(r.fingerprint));
    m.set("allocated_bytes", u64(r.allocated_bytes));
    m.set("entries", u64(r.entries));
    return m;
}

// A plan holds tens of thousands of entries, each with its parents and proof
// among the extras: they take the quick reader, as findings do.
Map CleanupEntryContract::toPlatformMap(const dto::CleanupEntry& r) {
    bool overlap = false;
    Map m = extras_for(r.extras,
                       {"id", "job_id", "original", "trash", "expected", "trash_snapshot", "state", "source_finding_id",
                        "terminal_error"},
                       9, overlap);
    Typed t(m, overlap);
    t.put("id", text(r.id));
    t.put("job_id", text(r.job_id));
    t.put("original", text(r.original));
    t.put("trash", text(r.trash));
    t.put("expected", StoredSnapshotContract::toPlatformMap(r.expected));
    // An entry without a trash snapshot carries null here, while "expected" is a full snapshot map
    // in every entry.
    t.put("trash_snapshot",
          or_null(r.trash_snapshot, [](const auto& s) { return Value(StoredSnapshotContract::toPlatformMap(s)); }));
    t.put("state", Value(_cleanupState(r.state)));
    t.put("source_finding_id", or_null(r.source_finding_id, text));
    t.put("terminal_error", or_null(r.terminal_error, text));
    return m;
}

Map RecoveryContract::toPlatformMap(const dto::Recovery& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    set_if(m, "kind", r.kind, text);
    set_if(m, "status", r.status, text);
    set_if(m, "restorable", r.restorable, [](bool b) { return Value(b); });
    // The same entry form as in cleanup and restore plans, so a change to CleanupEntryContract
    // shows in all three.
    m.set("items", maps<CleanupEntryContract>(r.items));
    m.set("awaitingBytes", u64(r.awaitingBytes));
    m.set("awaitingBytesKnown", r.awaitingBytesKnown);
    m.set("unverifiedAwaitingBytes", or_null(r.unverifiedAwaitingBytes, u64));
    m.set("actualReclaimedBytes", or_null(r.actualReclaimedBytes, u64));
    return m;
}

Map ToolReceiptContract::toPlatformMap(const dto::ToolReceipt& r) {
    Map m;
    m.set("jobId", text(r.jobId));
    m.set("findingId", text(r.findingId));
    m.set("state", Value(dto::word(r.state)));
    m.set("exitStatus", Value(r.exitStatus));
    m.set("remainingKnown", r.remainingKnown);
    // Null when the receipt has no snapshot; remainingKnown is sent beside it as a separate fact.
    m.set("remainingSnapshot",
          or_null(r.remainingSnapshot, [](const auto& s) { return Value(SnapshotContract::toPlatformMap(s)); }));
    m.set("emptyContents", r.emptyContents);
    m.set("error", or_null(r.error, text));
    m.set("recovery", text(r.recovery));
    m.set("awaitingTrash", r.awaitingTrash);
    m.set("requiresAttention", r.requiresAttention);
    return m;
}

Map CleanupPlanContract::toPlatformMap(const dto::CleanupPlan& r) {
    Map m = _extras(r.extras);
    // Both job ids are optional and their keys are left out when unset, whereas entries and tools
    // are present even when empty.
    set_if(m, "cleanupJobId", r.cleanupJobId, text);
    set_if(m, "jobId", r.jobId, text);
    m.set("entries", maps<CleanupEntryContract>(r.entries));
    List tools;
    tools.reserve(r.tools.size());
    for (const auto& t : r.tools) tools.emplace_back(Map{{Value("jobId"), text(t.jobId)}, {Value("findingId"), text(t.findingId)}});
    m.set("tools", Value(std::move(tools)));
    return m;
}

Map RestorePlanContract::toPlatformMap(const dto::RestorePlan& r) {
    Map m;
    m.set("sessionId", text(r.sessionId));
    m.set("entries", maps<CleanupEntryContract>(r.entries));
    List skipped;
    skipped.reserve(r.skipped.size());
    // Entries that will not be restored are listed by id with the reason, apart from the entries
    // of the plan itself.
    for (const auto& s : r.skipped) skipped.emplace_back(Map{{Value("id"), text(s.id)}, {Value("reason"), text(s.reason)}});
    m.set("skipped", Value(std::move(skipped)));
    m.set("requiresNativeNoReplaceMove", r.requiresNativeNoReplaceMove);
    return m;
}

Map CheckpointContract::toPlatformMap(const dto::Checkpoint& r) {
    Map m;
    m.set("job_id", text(r.job_id));
    m.set("revision", u64(r.revision));
    m.set("revalidation_required", r.revalidation_required);
    // Extras go into the nested payload here, not to the top level as in the other contracts, so
    // they cannot collide with job_id or revision.
    Map payload = _extras(r.extras);
    // Empty roots are left out of the payload, whereas ResumeContract writes its "roots" key even
    // for an empty list.
    if (!r.roots.empty()) payload.set("roots", strings(r.roots));
    set_if(payload, "processed", r.processed, u64);
    m.set("payload", Value(std::move(payload)));
    return m;
}

Map ResumeContract::toPlatformMap(const dto::ResumeResult& r) {
    Map m = _extras(r.extras);
    m.set("checkpoint", CheckpointContract::toPlatformMap(r.checkpoint));
    set_if(m, "mode", r.mode, text);
    set_if(m, "jobId", r.jobId, text);
    // Without a cursor the key is missing, which resumePhotos reads as 0. That method also depends
    // on "mode" and "nativeStartRequired", so renaming any of these keys makes it refuse the
    // resume or start from the beginning.
    set_if(m, "eventCursor", r.eventCursor, u64);
    m.set("workerStarted", r.workerStarted);
    m.set("roots", strings(r.roots));
    m.set("nativeStartRequired", r.nativeStartRequired);
    m.set("requiresRevalidation", r.requiresRevalidation);
    return m;
}

}  // namespace orvane_engine::typed_contract
