#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov_base/utf8.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_json/record.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using ov_store::CleanupEntry;
using ov_store::CleanupState;
using ov_store::Presence;

// The names of the journal record's fields, in their order.
std::vector<std::string_view> field_names() {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, ov_json::RecordTraits<CleanupEntry>::fields);
    return names;
}

Outcome<CleanupEntry> read_entry(const json& value) {
    if (!value.is_array()) return CleanupEntry::deserialize(value);
    static const std::vector<std::string_view> names = field_names();
    if (value.size() != names.size())
        return refuse("struct CleanupEntry: expected an object or an array of " + std::to_string(names.size()) +
                      " values");
    json object = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = value[i];
    return CleanupEntry::deserialize(object);
}

// Equal as JSON, a floating number only to a floating one: a value the
// journal record's reader takes as it takes the other.
bool same_value(const json& a, const json& b) {
    if (a.is_object()) {
        if (!b.is_object() || a.size() != b.size()) return false;
        for (auto i = a.begin(); i != a.end(); ++i) {
            const auto j = b.find(i.key());
            if (j == b.end() || !same_value(*i, *j)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (!b.is_array() || a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
}

// Whether the handed object holds each field of the record exactly as the
// stored record's written form does, and members of other names that have a
// text form. Then it reads as that record, so the full comparison could only
// agree; anything else goes the full way, which finds the reader's refusal
// (the full reading writes the whole value as text first, so a member of
// another name that has none is refused there) or the difference.
bool handed_as_stored(const json& handed, const json& stored) {
    if (!handed.is_object() || !stored.is_object()) return false;
    static const std::vector<std::string_view> names = field_names();
    std::size_t fields = 0;
    for (std::string_view name : names) {
        const auto h = handed.find(name), s = stored.find(name);
        if ((h == handed.end()) != (s == stored.end())) return false;
        if (h == handed.end()) continue;
        if (!same_value(*h, *s)) return false;
        ++fields;
    }
    if (fields == handed.size()) return true;
    for (auto m = handed.begin(); m != handed.end(); ++m) {
        if (std::find(names.begin(), names.end(), m.key()) != names.end()) continue;
        // a member of the object written at the first level inside it
        if (!ov_base::valid_utf8(m.key()) || !ov_json::check_text_form(*m, 1)) return false;
    }
    return true;
}

// The state a native report is judged by: whatever the disk shows now.
Outcome<CleanupEntry> reconcile(const ov_store::Store& store, const CleanupEntry& entry, const Presence& original,
                                const Presence& trash) {
    auto reconciled = store.reconcile_cleanup(entry.id, original, trash);
    if (!reconciled) return store_error(reconciled.error(), cleanup::kMoveRecordDiskFull);
    return std::move(*reconciled);
}

bool restore_ready(const CleanupEntry& entry, const Presence& original, const Presence& trash) {
    return entry.state == CleanupState::PendingRestore && original.kind == Presence::Absent &&
           trash.kind == Presence::Present && entry.trash_snapshot && trash.snapshot == *entry.trash_snapshot;
}

Outcome<void> cleanup_status_locked(Engine& engine, std::string_view entry_id, std::string_view phase) {
    const ov_store::Store& store = engine.store;
    auto entry = store.cleanup_entry(entry_id);
    if (!entry) return store_error(entry.error());

    if (phase == "willMove") {
        auto owners = take_running_owners(engine, kMutationObservationRequired);
        if (!owners) return std::unexpected(std::move(owners.error()));
        return cleanup::revalidate_entry(store, entry_id, engine.home, engine.storage_dir, *owners);
    }
    if (phase == "failed") {
        if (auto marked = store.mark_cleanup_failed(entry_id, kNativeMoveUnconfirmed); !marked)
            return store_error(marked.error(), cleanup::kMoveRecordDiskFull);
    }

    OV_TRY(check_parents(*entry));
    const std::uint64_t device = entry->expected.identity.device;
    const Presence original = presence(entry->original, device, false);
    const Presence trash = presence(entry->trash, device, true);

    if (phase == "failed") {
        auto reconciled = reconcile(store, *entry, original, trash);
        if (!reconciled) return std::unexpected(std::move(reconciled.error()));
        return {};
    }
    if (phase == "didMove" || phase == "didRestore") {
        auto reconciled = reconcile(store, *entry, original, trash);
        if (!reconciled) return std::unexpected(std::move(reconciled.error()));
        const CleanupState done = phase == "didMove" ? CleanupState::Trashed : CleanupState::Restored;
        if (reconciled->state != done) return refuse(kMoveAttention);
        return {};
    }
    if (phase == "willRestore") {
        if (!restore_ready(*entry, original, trash)) return refuse(kRestoreCollision);
        return {};
    }
    return refuse(kUnknownPhase);
}

}  // namespace

Outcome<void> validate_cleanup_plan(const nlohmann::json& value) {
    return contained([&]() -> Outcome<void> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        const auto id = value.is_object() ? value.find("id") : value.end();
        if (value.is_object() && id != value.end() && id->is_string()) {
            // the usual case, an object as the plan handed it: compared with the stored record as it is
            auto stored = lock->engine().store.cleanup_entry(id->get_ref<const std::string&>());
            if (stored) {
                auto written = stored->to_value();
                if (written && handed_as_stored(value, *written)) return {};
            }
        }
        auto handed = read_entry(value);
        if (!handed) return std::unexpected(std::move(handed.error()));
        auto stored = lock->engine().store.cleanup_entry(handed->id);
        if (!stored) return store_error(stored.error());
        // both through the journal record's own writer, so the comparison is field for field
        auto a = handed->to_value();
        auto b = stored->to_value();
        if (!a || !b || *a != *b) return refuse(kPlanDiffers);
        return {};
    });
}

Outcome<void> validate_cleanup_plan_json(std::string_view text) {
    return contained([&]() -> Outcome<void> {
        auto value = ov_json::parse_value(text, {.repeated_keys = ov_json::RepeatedKeys::Refuse});
        if (!value) return std::unexpected(std::move(value.error()));
        return validate_cleanup_plan(*value);
    });
}

Outcome<void> submit_cleanup_status(std::string_view entry_id, std::string_view phase) {
    return contained([&]() -> Outcome<void> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return cleanup_status_locked(lock->engine(), entry_id, phase);
    });
}

}  // namespace ov_ffi::runtime
