#include "orvane_engine/typed_contract.hpp"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/channel/value_json.hpp"

namespace orvane_engine::typed_contract {

namespace {

using platform::channel::List;

constexpr std::size_t kMaxExtrasBytes = 16u << 20;
constexpr std::size_t kMaxDepth = 128;

// Builds values straight from the parser, keys in document order, under the
// size and nesting caps.
class ExtrasReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    std::string failure;

    bool null() override { return put(Value()); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(integer(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        return put(v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? integer(static_cast<std::int64_t>(v))
                       : Value::uint64(v));
    }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value(Map{})); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(List{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        failure = std::string(e.what()) + " (at byte " + std::to_string(position) + ")";
        return false;
    }

private:
    static Value integer(std::int64_t v) {
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
            return Value(static_cast<std::int32_t>(v));
        return Value(v);
    }
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& top = *stack_.back();
        if (Map* m = top.get_map()) return &m->append(Value(key_), std::move(v));
        List& l = *top.get_list();
        l.push_back(std::move(v));
        return &l.back();
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            failure = "extras nest deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    std::vector<Value*> stack_;
    std::string key_;
};

Value text(const std::string& v) { return Value(v); }
template <class T>
Value strings(const dto::List<T>& list) {
    List out;
    out.reserve(list.size());
    for (const auto& s : list) out.emplace_back(s);
    return Value(std::move(out));
}
template <class C, class T>
Value maps(const dto::List<T>& list) {
    List out;
    out.reserve(list.size());
    for (const auto& item : list) out.emplace_back(C::toPlatformMap(item));
    return Value(std::move(out));
}
template <class T, class F>
void set_if(Map& m, std::string_view key, const std::optional<T>& v, F convert) {
    if (v) m.set(key, convert(*v));
}
template <class T, class F>
Value or_null(const std::optional<T>& v, F convert) {
    return v ? convert(*v) : Value();
}
Value u64(std::uint64_t v) { return _u64(v); }

}  // namespace

Map _extras(std::string_view extras) {
    if (extras.size() > kMaxExtrasBytes)
        throw ContractError("extras of " + std::to_string(extras.size()) + " bytes are past the cap");
    ExtrasReader reader;
    const bool ok = nlohmann::json::sax_parse(extras.begin(), extras.end(), &reader,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) throw ContractError(reader.failure.empty() ? "extras are not JSON" : reader.failure);
    Map* map = reader.root.get_map();
    if (map == nullptr) throw ContractError("extras must be a JSON object");
    return std::move(*map);
}

Value _u64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::int64(static_cast<std::int64_t>(value));
    return Value::uint64(value);
}

std::string _cleanupState(dto::CleanupState state) { return std::string(dto::word(state)); }

std::string value_text(const Value& value) {
    if (value.is_null()) return "null";
    if (const bool* b = value.get_bool()) return *b ? "true" : "false";
    if (const std::uint64_t* u = value.get_uint64()) return std::to_string(*u);
    if (auto n = value.get_int()) return std::to_string(*n);
    if (const std::string* s = value.get_string()) return *s;
    auto json = platform::channel::to_json(value);
    return json ? json->dump() : std::string();
}

dto::PhotoSelectionMember selectionMember(const Map& member) {
    dto::PhotoSelectionMember out;
    const auto flag = [&](std::string_view key) {
        const Value* v = member.find(key);
        return v != nullptr && v->get_bool() != nullptr && *v->get_bool();
    };
    const auto number = [&](std::string_view key) -> std::optional<double> {
        const Value* v = member.find(key);
        if (v == nullptr) return std::nullopt;
        auto n = v->get_number();
        if (!n) throw ContractError("member \"" + std::string(key) + "\" must be a number");
        return n;
    };
    if (const Value* id = member.find("id")) out.assetId = value_text(*id);
    else if (const Value* asset = member.find("assetId")) out.assetId = value_text(*asset);
    out.favorite = flag("favorite");
    out.score = number("score");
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

Map ScanSummaryContract::toPlatformMap(const dto::ScanSummary& r) {
    Map m;
    m.set("files", u64(r.files));
    m.set("directories", u64(r.directories));
    m.set("skipped", u64(r.skipped));
    m.set("bytesRead", u64(r.bytesRead));
    m.set("partialHashes", u64(r.partialHashes));
    m.set("fullHashes", u64(r.fullHashes));
    m.set("cacheHits", u64(r.cacheHits));
    m.set("partialCacheHits", u64(r.partialCacheHits));
    m.set("duplicateGroups", u64(r.duplicateGroups));
    m.set("elapsedMs", u64(r.elapsedMs));
    m.set("cancelled", r.cancelled);
    m.set("coverageComplete", r.coverageComplete);
    m.set("metadataBytes", u64(r.metadataBytes));
    return m;
}

Map EventPayloadContract::toPlatformMap(const dto::EventPayload& r) {
    Map m = _extras(r.extras);
    m.set("type", text(r.type));
    set_if(m, "bytesRead", r.bytesRead, u64);
    set_if(m, "total", r.total, u64);
    set_if(m, "summary", r.summary, [](const auto& s) { return Value(ScanSummaryContract::toPlatformMap(s)); });
    set_if(m, "jobId", r.jobId, text);
    set_if(m, "phase", r.phase, text);
    set_if(m, "status", r.status, text);
    set_if(m, "processed", r.processed, u64);
    set_if(m, "elapsedMs", r.elapsedMs, u64);
    return m;
}

Map FileIdentityContract::toPlatformMap(const dto::FileIdentity& r) {
    Map m;
    m.reserve(10);
    m.set("device", u64(r.device));
    m.set("inode", u64(r.inode));
    m.set("mode", Value(r.mode));
    m.set("flags", Value(r.flags));
    m.set("links", u64(r.links));
    m.set("size", u64(r.size));
    m.set("modified", Value(r.modified));
    m.set("nanos", Value(r.nanos));
    m.set("changed", Value(r.changed));
    m.set("changeNanos", Value(r.changeNanos));
    return m;
}

Map SnapshotContract::toPlatformMap(const dto::Snapshot& r) {
    Map m;
    m.set("root", FileIdentityContract::toPlatformMap(r.root));
    m.set("fingerprint", text(r.fingerprint));
    m.set("bytes", u64(r.bytes));
    m.set("count", u64(r.count));
    return m;
}

Map FindingContract::toPlatformMap(const dto::Finding& r) {
    Map m = _extras(r.extras);
    // Findings arrive by the ten thousand: one allocation for the typed keys.
    m.reserve(m.size() + 10);
    m.set("id", text(r.id));
    m.set("title", text(r.title));
    m.set("category", text(r.category));
    m.set("action", Value(dto::word(r.action)));
    m.set("tier", Value(dto::word(r.tier)));
    m.set("bytes", u64(r.bytes));
    m.set("bytesKnown", r.bytesKnown);
    set_if(m, "path", r.path, text);
    set_if(m, "identity", r.identity, [](const auto& i) { return Value(FileIdentityContract::toPlatformMap(i)); });
    set_if(m, "snapshot", r.snapshot, [](const auto& s) { return Value(SnapshotContract::toPlatformMap(s)); });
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
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("path", text(r.path));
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

Map CleanupEntryContract::toPlatformMap(const dto::CleanupEntry& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    m.set("job_id", text(r.job_id));
    m.set("original", text(r.original));
    m.set("trash", text(r.trash));
    m.set("expected", StoredSnapshotContract::toPlatformMap(r.expected));
    m.set("trash_snapshot",
          or_null(r.trash_snapshot, [](const auto& s) { return Value(StoredSnapshotContract::toPlatformMap(s)); }));
    m.set("state", Value(_cleanupState(r.state)));
    m.set("source_finding_id", or_null(r.source_finding_id, text));
    m.set("terminal_error", or_null(r.terminal_error, text));
    return m;
}

Map RecoveryContract::toPlatformMap(const dto::Recovery& r) {
    Map m = _extras(r.extras);
    m.set("id", text(r.id));
    set_if(m, "kind", r.kind, text);
    set_if(m, "status", r.status, text);
    set_if(m, "restorable", r.restorable, [](bool b) { return Value(b); });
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
    Map payload = _extras(r.extras);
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
    set_if(m, "eventCursor", r.eventCursor, u64);
    m.set("workerStarted", r.workerStarted);
    m.set("roots", strings(r.roots));
    m.set("nativeStartRequired", r.nativeStartRequired);
    m.set("requiresRevalidation", r.requiresRevalidation);
    return m;
}

}  // namespace orvane_engine::typed_contract
