/*
 * Carries out the bridge's operations by calling a table of runtime functions and turning the
 * answers into typed results. Each operation goes through OV_BRIDGE_CALL, which uses the installed
 * table or the default one and returns early with the runtime's sentence when the slot fails.
 * Answers that arrive as JSON text then go through the `reading` or `dto` functions, and a mapping
 * fault becomes the operation's error in mapped() or from(). The readers take members out of the
 * parsed object one by one, so what is left at the end can be kept as extras. The one piece of
 * shared state is the pointer to the installed table.
 */
#include "ov_bridge/api/engine.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "ov_json/record.hpp"
#include "ov_json/value.hpp"
#include "reading.hpp"

namespace ov_bridge::api::engine {

namespace {

using reading::json;

// Not owned. Null selects default_runtime(); a table set here has to outlive the calls that may
// still use it.
std::atomic<const RuntimeOperations*> current{nullptr};

// Runs the slot; its sentence passes on unchanged as an engine error.
#define OV_BRIDGE_CALL(slot, ...)                     \
    auto answer = runtime().slot(__VA_ARGS__);        \
    if (!answer) return std::unexpected(Error{std::move(answer.error())})

// A mapping's sentence is the operation's answer too.
template <class F>
auto mapped(F&& f) -> Answer<decltype(f())> {
    // Only MapFault becomes an operation error. Other exceptions, such as std::bad_alloc, pass on
    // to the queued job, which posts them as a failure of the call.
    try {
        return f();
    } catch (reading::MapFault& fault) {
        return std::unexpected(Error{std::move(fault.text)});
    }
}

// The counterpart of mapped() for the dto functions, which return their fault as a value instead
// of throwing it.
template <class T>
Answer<T> from(dto::Mapped<T>&& m) {
    if (!m) return std::unexpected(Error{std::move(m.error())});
    return std::move(*m);
}

}  // namespace

// The pointer is loaded anew for each operation, so a newly installed table serves later calls
// while a running one stays with the table it picked.
const RuntimeOperations& runtime() {
    const RuntimeOperations* table = current.load(std::memory_order_acquire);
    return table ? *table : default_runtime();
}

// Keeps the address, not a copy, so a temporary must not be passed. The release order makes the
// table's contents visible to threads that load the pointer.
void use_runtime(const RuntimeOperations& table) { current.store(&table, std::memory_order_release); }

// Writes the ids as a JSON array of strings, keeping order and duplicates; an empty list gives an
// empty array, not an empty text.
std::string ids_json(const std::vector<std::string>& ids) {
    ov_json::Writer w;
    w.begin_array();
    for (const auto& id : ids) {
        w.element();
        w.string(id);  // decoded texts are UTF-8
    }
    w.end_array();
    // A return does not move a member of a local by itself, so without the explicit move the whole
    // text would be copied.
    return std::move(w.out);
}

// Builds the JSON text that the suggested_selections slot takes in place of the typed list.
std::string members_json(const std::vector<PhotoSelectionMember>& members) {
    ov_json::Writer w;
    // An absent value, a NaN and an infinity all become null, because JSON has no form for
    // non-finite numbers.
    auto number = [&](const std::optional<double>& v) {
        if (v && std::isfinite(*v))
            w.float_number(*v);
        else
            w.null();
    };
    w.begin_array();
    for (const auto& m : members) {
        w.element();
        ov_json::Writer::Scope scope(w);
        w.begin_object();  // keys in byte order
        w.key("diversity");
        number(m.diversity);
        w.key("favorite");
        w.boolean(m.favorite);
        w.key("globalKeeperAnchor");
        w.boolean(m.globalKeeperAnchor);
        // assetId travels under the key "id", and its place after "globalKeeperAnchor" follows
        // from that shorter key.
        w.key("id");
        w.string(m.assetId);
        // The key is the plain word; the field has a trailing underscore because `protected` is
        // reserved in C++.
        w.key("protected");
        w.boolean(m.protected_);
        w.key("qualityOnly");
        w.boolean(m.qualityOnly);
        w.key("score");
        number(m.score);
        w.key("utilityOnly");
        w.boolean(m.utilityOnly);
        w.end_object();
    }
    w.end_array();
    return std::move(w.out);
}

// ---- passed through -----------------------------------------------------------

Answer<Nothing> cancel(String job_id) {
    // The macro declares `answer` and returns on failure, so the next line runs only on success.
    // The slot's value is not used.
    OV_BRIDGE_CALL(cancel, job_id);
    return Nothing{};
}

Answer<Nothing> configure_worker(String worker, String home) {
    OV_BRIDGE_CALL(configure_worker, worker, home);
    return Nothing{};
}

Answer<Nothing> initialize(String database_path) {
    OV_BRIDGE_CALL(initialize, database_path);
    return Nothing{};
}

Answer<Strings> installed_owner_candidates(String scan_job_id) {
    OV_BRIDGE_CALL(installed_owner_candidates, scan_job_id);
    // `answer` is a local wrapper, so its content has to be moved out explicitly to avoid copying
    // the list.
    return std::move(*answer);
}

Answer<Nothing> pause(String job_id, String reason) {
    OV_BRIDGE_CALL(pause, job_id, reason);
    return Nothing{};
}

Answer<Strings> paused_photo_jobs() {
    OV_BRIDGE_CALL(paused_photo_jobs);
    return std::move(*answer);
}

Answer<Strings> photo_cleanup_assets(String photo_job_id) {
    OV_BRIDGE_CALL(photo_cleanup_assets, photo_job_id);
    return std::move(*answer);
}

Answer<Nothing> start_scan(String job_id, String token) {
    OV_BRIDGE_CALL(start_scan, job_id, token);
    return Nothing{};
}

Answer<Nothing> submit_installed_owners(String scan_job_id, Strings ids) {
    OV_BRIDGE_CALL(submit_installed_owners, scan_job_id, ids);
    return Nothing{};
}

Answer<Strings> suggested_selections(List<PhotoSelectionMember> members, Strings keeps, Bool varied) {
    // Only the members are turned into JSON; `keeps` goes to the slot as a list.
    const std::string text = members_json(members);
    OV_BRIDGE_CALL(suggested_selections, text, keeps, varied);
    return std::move(*answer);
}

// ---- mapped answers -------------------------------------------------------------

Answer<List<Event>> events(String job_id, U64 cursor) {
    // past the signed range the runtime would read a negative cursor and replay everything
    const auto signed_cursor =
        static_cast<std::int64_t>(std::min<U64>(cursor, static_cast<U64>(std::numeric_limits<std::int64_t>::max())));
    // A cursor of 9223372036854775808 arrives here as 9223372036854775807; cursors up to that
    // limit pass unchanged.
    OV_BRIDGE_CALL(events_json, job_id, signed_cursor);
    return mapped([&] { return reading::map_array_text(*answer, [](json& e) { return reading::event(e); }); });
}

Answer<List<Finding>> findings(String job_id) {
    OV_BRIDGE_CALL(findings_json, job_id);
    return from(dto::findings(*answer));
}

Answer<FindingChanges> finding_changes(String job_id, U64 since) {
    OV_BRIDGE_CALL(finding_changes, job_id, since);
    // The findings are mapped before anything is returned. If one of them is bad, the whole answer
    // is refused, so the caller does not get the new mark without the changes that belong to it.
    auto list = dto::findings(answer->findings_json);
    if (!list) return std::unexpected(Error{std::move(list.error())});
    // Filled by position: mark, complete, findings, removed. Reordering the fields of
    // FindingChanges would need the same change here.
    return FindingChanges{answer->mark, answer->complete, std::move(*list), std::move(answer->removed)};
}

Answer<List<Finding>> folder_photo_sources(String scan_job_id) {
    OV_BRIDGE_CALL(folder_photo_sources, scan_job_id);
    return from(dto::findings(*answer));
}

Answer<List<HistorySession>> history() {
    OV_BRIDGE_CALL(history_json);
    return mapped(
        [&] { return reading::map_array_text(*answer, [](json& e) { return reading::history_session(e); }); });
}

namespace {

// A plan mapped with its entries read one at a time from its text, which
// goes once they are: a long plan is never a whole tree beside its text.
Answer<CleanupPlan> plan_of(std::string& text) {
    // Shared by the three cleanup operations. It empties the caller's text on success, so the text
    // cannot be used afterwards.
    return mapped([&] {
        reading::Outer v = reading::parse_outer(text, "entries");
        CleanupPlan p = reading::cleanup_plan(v);
        // Has to follow cleanup_plan(), which still reads the entries. Swapping with an empty
        // string gives the memory back, while clear() may keep the capacity.
        std::string().swap(text);
        return p;
    });
}

}  // namespace

Answer<CleanupPlan> prepare_cleanup(String scan_job_id, Strings selection, Bool confirmed) {
    // The slot takes the selection as the text of a JSON array, not as a list.
    const std::string ids = ids_json(selection);
    OV_BRIDGE_CALL(prepare_cleanup_json, scan_job_id, ids, confirmed);
    return plan_of(*answer);
}

// Differs from prepare_cleanup() only in the slot it calls; the selection is encoded and the plan
// read in the same way.
Answer<CleanupPlan> validate_cleanup(String scan_job_id, Strings selection, Bool confirmed) {
    const std::string ids = ids_json(selection);
    OV_BRIDGE_CALL(validate_cleanup_json, scan_job_id, ids, confirmed);
    return plan_of(*answer);
}

Answer<CleanupPlan> prepare_folder_photo_cleanup(String folder_job_id, String photo_job_id, Strings selected,
                                                 Strings keeps, Bool confirmed) {
    const std::string ids = ids_json(selected);
    // The selected ids go as JSON text but `keeps` as a list, so the two are not interchangeable
    // here.
    OV_BRIDGE_CALL(prepare_folder_photo_cleanup_json, folder_job_id, photo_job_id, ids, keeps, confirmed);
    return plan_of(*answer);
}

Answer<PreparedScan> prepare_scan(String job_id, Strings roots) {
    OV_BRIDGE_CALL(prepare_scan, job_id, roots);
    // the roots as the caller passed them, whatever the runtime recorded
    return PreparedScan{std::move(job_id), std::move(*answer), std::move(roots)};
}

Answer<RestorePlan> prepare_restore(String session_id) {
    OV_BRIDGE_CALL(prepare_restore_json, session_id);
    return mapped([&] {
        // the entries read one at a time from the text, which goes once they are
        reading::Outer outer = reading::parse_outer(*answer, "entries");
        json& v = outer.object;
        RestorePlan p;
        std::optional<json> entries;
        // A list kept as raw text is not in the object, so taking it would report it missing.
        // Without a raw list, take() either finds the member or raises the fault for an absent or
        // mistyped one.
        if (!outer.list) entries = reading::take<kind::Array>(v, "entries");
        // The order of the takes decides which fault is reported when several members are bad: a
        // bad "skipped" is named before a bad "sessionId".
        json skipped = reading::take<kind::Array>(v, "skipped");
        p.sessionId = reading::take<kind::Text>(v, "sessionId");
        p.entries = reading::mapped_list(outer, entries, [](json& e) { return reading::cleanup_entry(e); });
        // The entries are mapped by now, and `skipped` is a parsed tree of its own, so neither
        // needs the text any longer.
        std::string().swap(*answer);
        p.skipped = reading::map_list(skipped, [](json& e) { return reading::skipped_restore(e); });
        p.requiresNativeNoReplaceMove = reading::take<kind::Boolean>(v, "requiresNativeNoReplaceMove");
        return p;
    });
}

Answer<ToolReceipt> execute_tool_cleanup(String job_id) {
    OV_BRIDGE_CALL(execute_tool_cleanup_json, job_id);
    return mapped([&] {
        // Parsed as one tree, unlike the plans, since no list in it is set aside as raw text.
        json v = reading::parse(*answer);
        ToolReceipt t;
        t.jobId = reading::take<kind::Text>(v, "jobId");
        t.findingId = reading::take<kind::Text>(v, "findingId");
        t.state = reading::take<kind::Word<ToolOutcome>>(v, "state");
        t.exitStatus = reading::take<kind::Signed32>(v, "exitStatus");
        t.remainingKnown = reading::take<kind::Boolean>(v, "remainingKnown");
        // An absent snapshot leaves the field unset, but one that is present must be complete: a
        // missing member inside it fails the whole receipt.
        if (auto s = reading::maybe<kind::Any>(v, "remainingSnapshot")) t.remainingSnapshot = reading::snapshot(*s);
        t.emptyContents = reading::take<kind::Boolean>(v, "emptyContents");
        t.error = reading::maybe<kind::Text>(v, "error");
        t.recovery = reading::take<kind::Text>(v, "recovery");
        t.awaitingTrash = reading::take<kind::Boolean>(v, "awaitingTrash");
        t.requiresAttention = reading::take<kind::Boolean>(v, "requiresAttention");
        return t;
    });
}

Answer<ResumeResult> resume(String job_id) {
    OV_BRIDGE_CALL(resume, job_id);
    return mapped([&] {
        json v = reading::parse(*answer);
        ResumeResult r;
        // Absent members get defaults here, false or an empty list, so an answer without them is
        // still accepted.
        r.workerStarted = reading::maybe<kind::Boolean>(v, "workerStarted").value_or(false);
        r.roots = reading::maybe<kind::Texts>(v, "roots").value_or(Strings{});
        r.mode = reading::maybe<kind::Text>(v, "mode");
        r.jobId = reading::maybe<kind::Text>(v, "jobId");
        // Required, unlike the members around it: an answer without a checkpoint is refused.
        json checkpoint = reading::take<kind::Any>(v, "checkpoint");
        r.checkpoint = reading::checkpoint(checkpoint);
        r.eventCursor = reading::maybe<kind::Unsigned64>(v, "eventCursor");
        r.nativeStartRequired = reading::maybe<kind::Boolean>(v, "nativeStartRequired").value_or(false);
        // only an explicit false clears it
        r.requiresRevalidation = reading::maybe<kind::Boolean>(v, "requiresRevalidation").value_or(true);
        // Must come last. Dumped earlier, the extras would repeat members that also have a field
        // of their own.
        r.extras = reading::rest(v);
        return r;
    });
}

Answer<Recovery> recovery(String session_id) {
    OV_BRIDGE_CALL(recovery_json, session_id);
    return mapped([&] {
        // the items read one at a time from the text, which goes once they are
        reading::Outer outer = reading::parse_outer(*answer, "items");
        json& v = outer.object;
        Recovery r;
        // Empty both when the list was kept as raw text and when there is none, so mapped_list()
        // also gets `outer`. Unlike "entries" in prepare_restore(), a missing list is no fault
        // here.
        auto items = reading::maybe<kind::Array>(v, "items");
        r.id = reading::take<kind::Text>(v, "id");
        r.kind = reading::maybe<kind::Text>(v, "kind");
        r.status = reading::maybe<kind::Text>(v, "status");
        r.restorable = reading::maybe<kind::Boolean>(v, "restorable");
        r.items = reading::mapped_list(outer, items, [](json& e) { return reading::cleanup_entry(e); });
        std::string().swap(*answer);
        r.awaitingBytes = reading::take<kind::Unsigned64>(v, "awaitingBytes");
        r.awaitingBytesKnown = reading::take<kind::Boolean>(v, "awaitingBytesKnown");
        r.unverifiedAwaitingBytes = reading::maybe<kind::Unsigned64>(v, "unverifiedAwaitingBytes");
        r.actualReclaimedBytes = reading::maybe<kind::Unsigned64>(v, "actualReclaimedBytes");
        // A list kept as raw text was never put into the object, so it does not turn up among the
        // extras.
        r.extras = reading::rest(v);
        return r;
    });
}

Answer<List<ResumableScan>> resumable_scans() {
    OV_BRIDGE_CALL(resumable_scans_json);
    return mapped([&] {
        // Members not named here are dropped, because this record keeps no extras.
        return reading::map_array_text(*answer, [](json& e) {
            ResumableScan s;
            s.jobId = reading::take<kind::Text>(e, "jobId");
            s.status = reading::take<kind::Text>(e, "status");
            s.roots = reading::take<kind::Texts>(e, "roots");
            s.updatedMs = reading::take<kind::Unsigned64>(e, "updatedMs");
            s.requiresFreshEnumeration = reading::take<kind::Boolean>(e, "requiresFreshEnumeration");
            s.resumeAvailable = reading::take<kind::Boolean>(e, "resumeAvailable");
            return s;
        });
    });
}

}  // namespace ov_bridge::api::engine
