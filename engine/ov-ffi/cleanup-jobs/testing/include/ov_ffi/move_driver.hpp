#pragma once
// The native executor's order for one plan entry, as the tests drive it:
// push owners (moves only), validate, willMove or willRestore, the
// no-replace rename, then didMove, didRestore or failed.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/move_boundary.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "platform/trash/trash.hpp"

namespace ov_ffi::testing {

inline platform::trash::Identity native_identity(const ov_store::FileIdentity& id) {
    return {id.device, id.inode, id.size, id.modified_ns, id.changed_ns};
}
inline platform::trash::Identity native_identity(const ov_scan::FileIdentity& id) {
    return {id.device, id.inode, id.size, static_cast<__int128>(id.modified) * 1'000'000'000 + id.nanos,
            static_cast<__int128>(id.changed) * 1'000'000'000 + id.change_nanos};
}

// What the native side reads of a plan entry: both places, the proven
// identity and every recorded folder, the Trash folder first.
inline platform::trash::PlannedMove planned_move(const ov_store::CleanupEntry& e, bool restore) {
    platform::trash::PlannedMove move;
    move.source = restore ? e.trash : e.original;
    move.destination = restore ? e.original : e.trash;
    const ov_store::Snapshot& proven = restore && e.trash_snapshot ? *e.trash_snapshot : e.expected;
    move.expected = native_identity(proven.identity);
    if (e.trash_parent)
        move.folders.push_back({e.trash_parent->path, e.trash_parent->identity.device, e.trash_parent->identity.inode});
    for (const ov_store::ParentIdentity& p : e.parents)
        move.folders.push_back({p.path, p.identity.device, p.identity.inode});
    return move;
}

// The copies a Trash move must find unchanged: the duplicate keeper, then
// every reviewed photo keeper.
inline platform::trash::Result<void> recheck_keepers(const ov_store::CleanupEntry& e) {
    if (!e.duplicate_proof || !e.duplicate_proof->is_object()) return {};
    const nlohmann::json& proof = *e.duplicate_proof;
    const platform::trash::Failure missing{platform::trash::FailureKind::Changed, 0, "missing_exact_keeper_identity"};
    if (proof.contains("keeperPath") && proof.contains("members")) {
        auto members = ov_json::from_value<std::vector<ov_scan::ScanFile>>(proof["members"]);
        const std::string keeper = proof["keeperPath"].is_string() ? proof["keeperPath"].get<std::string>() : "";
        const ov_scan::ScanFile* found = nullptr;
        if (members)
            for (const auto& m : *members)
                if (m.path == keeper) found = &m;
        if (!found) return std::unexpected(missing);
        if (auto r = platform::trash::recheck_keeper({found->path, native_identity(found->identity)}); !r) return r;
    }
    if (proof.contains("photoGroups") && proof["photoGroups"].is_array())
        for (const auto& group : proof["photoGroups"])
            for (const auto& k : group.value("keepers", nlohmann::json::array())) {
                auto id = ov_json::from_value<ov_scan::FileIdentity>(k.value("identity", nlohmann::json()));
                if (!id || !k.contains("path") || !k["path"].is_string()) return std::unexpected(missing);
                if (auto r = platform::trash::recheck_keeper({k["path"].get<std::string>(), native_identity(*id)}); !r)
                    return r;
            }
    return {};
}

// How far one entry went, and the engine's last answer.
struct DriveResult {
    enum Step { Refused, Renamed, RenameFailed } step = Refused;
    ov_ffi::Outcome<void> answer;
};

// The test's hooks between the steps.
struct DriveHooks {
    std::function<void()> validated;  // after the plan entry validated
    std::function<void()> approved;   // after willMove or willRestore
    std::function<void()> renamed;    // after the rename, before the outcome is reported
    std::function<void()> reported;   // after the outcome was reported
};

inline DriveResult drive(const nlohmann::json& plan_entry, bool restore, const DriveHooks& hooks = {}) {
    auto entry = ov_store::CleanupEntry::deserialize(plan_entry);
    if (!entry) return {DriveResult::Refused, std::unexpected(entry.error())};
    if (!restore)
        if (auto pushed = runtime::submit_running_owners(nlohmann::json::array({"Finder"})); !pushed)
            return {DriveResult::Refused, pushed};
    if (auto valid = runtime::validate_cleanup_plan(plan_entry); !valid) return {DriveResult::Refused, valid};
    if (hooks.validated) hooks.validated();
    if (auto approved = runtime::submit_cleanup_status(entry->id, restore ? "willRestore" : "willMove"); !approved)
        return {DriveResult::Refused, approved};
    if (hooks.approved) hooks.approved();
    platform::trash::Result<void> moved = restore ? platform::trash::Result<void>{} : recheck_keepers(*entry);
    if (moved) moved = platform::trash::planned_rename(planned_move(*entry, restore));
    if (hooks.renamed) hooks.renamed();
    DriveResult result =
        moved ? DriveResult{DriveResult::Renamed,
                            runtime::submit_cleanup_status(entry->id, restore ? "didRestore" : "didMove")}
              : DriveResult{DriveResult::RenameFailed, runtime::submit_cleanup_status(entry->id, "failed")};
    if (hooks.reported) hooks.reported();
    return result;
}

// Finding `id` of scan `job` moved to the Trash and back through the
// engine's plan and move boundary: what failed, empty when both held, the
// item is back where it was and the Trash folder `trash` holds nothing.
inline std::string clean_and_restore(const std::string& job, const nlohmann::json& id, const std::string& trash) {
    namespace stdfs = std::filesystem;
    if (!runtime::submit_running_owners(nlohmann::json::array({"Finder"}))) return "running owners";
    auto planned = runtime::prepare_cleanup_json(job, nlohmann::json::array({id}).dump(), true);
    if (!planned) return "cleanup preparation: " + planned.error();
    const nlohmann::json entries = nlohmann::json::parse(*planned)["entries"];
    if (entries.size() != 1) return "cleanup plan: " + *planned;
    const std::string original = entries[0]["original"].get<std::string>();
    const auto moved = drive(entries[0], false);
    if (moved.step != DriveResult::Renamed || !moved.answer)
        return "cleanup: " + (moved.answer ? std::string("not renamed") : moved.answer.error());
    if (stdfs::exists(stdfs::symlink_status(original))) return "cleanup left " + original;
    auto restore = runtime::prepare_restore_json(entries[0]["job_id"].get<std::string>());
    if (!restore) return "restore preparation: " + restore.error();
    const nlohmann::json back_entries = nlohmann::json::parse(*restore)["entries"];
    if (back_entries.size() != 1) return "restore plan: " + *restore;
    const auto back = drive(back_entries[0], true);
    if (back.step != DriveResult::Renamed || !back.answer)
        return "restore: " + (back.answer ? std::string("not renamed") : back.answer.error());
    if (!stdfs::exists(stdfs::symlink_status(original))) return "restore did not bring back " + original;
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(trash, ec)) return "left in the Trash: " + item.path().string();
    if (ec) return "Trash unreadable: " + ec.message();
    return {};
}

}  // namespace ov_ffi::testing
