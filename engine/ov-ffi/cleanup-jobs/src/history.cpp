/*
 * Renders the recorded cleanup sessions as one JSON array while the engine lock is held. The jobs
 * are walked in store order, each job's kind picks the function that writes it, and jobs of other
 * kinds are skipped. Each session becomes a text of its own, and the texts are joined in reverse
 * at the end. A session that cannot be read or written fails the whole history, so the list is
 * never silently short.
 */
#include <ranges>

#include "ov_ffi/engine_lock.hpp"
#include "ov_base/saturating.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/photo_deletion.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using ov_json::Writer;

// Sessions are written straight into text, keys in byte order: a history of
// a million entries must not become a million JSON trees first.
void key_null(Writer& w, std::string_view key) {
    w.key(key);
    w.null();
}
void key_bool(Writer& w, std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
}
void key_text(Writer& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}
void key_unsigned(Writer& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.unsigned_number(value);
}

void created(Writer& w, const ov_store::Job& job) {
    w.key("created");
    // Milliseconds become seconds with a fraction: 1500 is written as 1.5.
    w.float_number(static_cast<double>(job.created_ms) / 1000.0);
}

// Leaves the array open; the session function closes it after its last item.
void items_begin(Writer& w) {
    w.key("items");
    w.begin_array();
}

// The keys before "items" of a session that has no Trash items.
void native_session_begin(Writer& w, const ov_store::Job& job, bool bytes_known, std::string_view destination) {
    // Both the object and its items array are still open on return. Keys the caller adds after
    // closing the array must sort after "items" to keep the byte order.
    w.begin_object();
    key_null(w, "actualReclaimedBytes");
    key_unsigned(w, "awaitingBytes", 0);
    key_bool(w, "awaitingBytesKnown", bytes_known);
    created(w, job);
    key_text(w, "destination", destination);
    key_text(w, "id", job.id);
    items_begin(w);
}

// The null-or-value of a journal lookup: a missing value, or a container that
// is missing or not an object, is null.
const json* at(const json* object, std::string_view key) {
    // Taking and returning pointers lets lookups nest without checks between them. The result
    // borrows from the container, which must outlive it.
    if (!object || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// A missing value and a stored null look the same to the reader: both are written as null.
void key_found(Writer& w, std::string_view key, const json* value) {
    w.key(key);
    if (value)
        w.value(*value);
    else
        w.null();
}

Outcome<void> file_session(const ov_store::Store& store, const ov_store::Job& job, Writer& w) {
    auto entries = store.cleanup_entries(job.id);
    if (!entries) return store_error(entries.error());
    std::uint64_t unverified = 0;
    w.begin_object();
    key_null(w, "actualReclaimedBytes");
    key_unsigned(w, "awaitingBytes", 0);
    key_bool(w, "awaitingBytesKnown", false);
    created(w, job);
    key_text(w, "id", job.id);
    items_begin(w);
    for (const ov_store::CleanupEntry& e : *entries) {
        // Only entries in the Trashed state count. Two of them with 4096 and 8192 bytes, beside a
        // third in another state, give 12288. The sum stops at the largest value instead of
        // wrapping round.
        if (e.state == ov_store::CleanupState::Trashed)
            unverified = ov_base::saturating_add(unverified, e.expected.allocated_bytes);
        w.element();
        w.begin_object();
        key_unsigned(w, "bytes", e.expected.allocated_bytes);
        key_text(w, "id", e.id);
        key_text(w, "path", e.original);
        key_text(w, "state", ov_store::state_name(e.state));
        key_text(w, "trashPath", e.trash);
        // The disk is not looked at here, so even a trashed entry's presence is left open;
        // recovery_json is the call that observes it.
        key_text(w, "trashPresence", "unknown");
        key_null(w, "trashPresent");
        w.end_object();
    }
    w.end_array();
    key_unsigned(w, "unverifiedAwaitingBytes", unverified);
    w.end_object();
    return {};
}

Outcome<void> tool_session(const ov_store::Store& store, const ov_store::Job& job, Writer& w) {
    auto journal = store.finding(job.id, "intent");
    if (!journal) return store_error(journal.error());
    // A job without a journal still gets its one item, with id, path and state null, so the
    // session stays visible.
    const json* record = *journal ? &**journal : nullptr;
    const json* intent = at(record, "intent");
    const ov_store::JobStatus status = job.status;
    native_session_begin(w, job, true, "owningTool");
    {
        w.element();
        w.begin_object();
        key_null(w, "bytes");
        key_found(w, "id", at(intent, "findingId"));
        key_found(w, "path", at(at(intent, "plan"), "cache"));
        // Stays null until the journal record holds a result.
        key_found(w, "state", at(at(record, "result"), "state"));
        w.end_object();
    }
    w.end_array();
    key_text(w, "kind", job.kind);
    // Any status but Completed asks for attention, a job that is still running included.
    key_bool(w, "requiresAttention", status != ov_store::JobStatus::Completed);
    key_bool(w, "restorable", false);
    key_text(w, "status", ov_store::status_name(status));
    w.end_object();
    return {};
}

Outcome<void> photo_session(const ov_store::Store& store, const ov_store::Job& job, Writer& w) {
    auto events = store.events(job.id, 0, kPhotoDeletionEvents);
    if (!events) return store_error(events.error());
    const json* intent = nullptr;
    const json* result = nullptr;
    for (const ov_store::JobEvent& e : *events) {
        // The first intent and the last result win: a result with delivered false followed by one
        // with true reads as delivered. Both pointers refer into `events`, which has to live until
        // the session is written.
        if (!intent && payload_type_is(e.payload, "photoDeleteIntent")) intent = &e.payload;
        if (payload_type_is(e.payload, "photoDeleteResult")) result = &e.payload;
    }
    const json* flag = at(result, "delivered");
    // Only a JSON true counts. A missing result, or a flag of another type, leaves the photos
    // "unverified", and one answer holds for all assets of the session.
    const bool delivered = flag && flag->is_boolean() && flag->get<bool>();
    const json* assets = at(intent, "assetIds");
    native_session_begin(w, job, false, "recentlyDeleted");
    if (assets && assets->is_array()) {
        for (const json& asset : *assets) {
            w.element();
            w.begin_object();
            key_null(w, "bytes");
            key_found(w, "id", &asset);
            key_text(w, "path", "Reviewed photo");
            key_text(w, "state", delivered ? "recentlyDeleted" : "unverified");
            w.end_object();
        }
    }
    w.end_array();
    key_text(w, "kind", job.kind);
    key_bool(w, "restorable", false);
    key_text(w, "status", ov_store::status_name(job.status));
    key_null(w, "unverifiedAwaitingBytes");
    w.end_object();
    return {};
}

Outcome<std::string> history_locked(const ov_store::Store& store) {
    auto jobs = store.jobs();
    if (!jobs) return store_error(jobs.error());
    std::vector<std::string> sessions;
    // The JSON writer reports failure by throwing; the catch turns that into an ordinary error
    // answer.
    try {
        for (const ov_store::Job& job : *jobs) {
            Outcome<void> (*write)(const ov_store::Store&, const ov_store::Job&, Writer&) = nullptr;
            if (job.kind == "cleanup")
                write = file_session;
            else if (job.kind == "toolCleanup")
                write = tool_session;
            else if (job.kind == "photo_cleanup")
                write = photo_session;
            else
                continue;
            // A writer for each session lets its text be moved out whole, which the reversed
            // joining below needs.
            Writer w;
            OV_TRY(write(store, job, w));
            sessions.push_back(std::move(w.out));
        }
    } catch (const ov_json::Failure& failure) {
        return std::unexpected(failure.message);
    }
    // Two brackets, plus each text with one comma. Sessions of 10 and 20 bytes reserve 34 and use
    // 33, so the joining never reallocates.
    std::size_t size = 2;
    for (const std::string& s : sessions) size += s.size() + 1;
    std::string out;
    out.reserve(size);
    out.push_back('[');
    for (const std::string& s : sessions | std::views::reverse) {
        // More than the opening bracket means a session is already there and needs a comma. With
        // no sessions the answer is an empty array.
        if (out.size() > 1) out.push_back(',');
        out.append(s);
    }
    out.push_back(']');
    return out;
}

}  // namespace

Outcome<std::string> history_json() {
    return contained([&]() -> Outcome<std::string> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return history_locked(lock->engine().store);
    });
}

}  // namespace ov_ffi::runtime
