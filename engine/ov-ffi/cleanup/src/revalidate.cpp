/*
 * Proves, just before one pending cleanup entry is moved to the Trash, that what its plan relied
 * on still holds. revalidate_entry loads the entry and its job, runs the cheap checks on state,
 * policy, folders and owner, then takes a new snapshot of the source and compares it with the
 * recorded one. A proof with a digest goes on to check_duplicate and one with photo groups to
 * check_photo_groups; both work on a Context that carries the snapshot and the job's originals.
 * The destination is read after that, and the store is asked last. The first check that fails ends
 * the run with its refusal or error.
 */
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/cleanup_generated.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/revalidation_testing.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/hash.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "identity_forms.hpp"
#include "plan_json.hpp"

namespace ov_ffi::cleanup {

namespace {

namespace paths = ov_base::paths;
using nlohmann::json;

using detail::member_or_null;

// A null proof has no keys, so an entry without one skips both proof checks in revalidate_entry. A
// key that holds null still counts as present.
bool has_key(const json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Only a JSON true counts; a number, a text such as "true" or a null reads as false.
bool flag(const json& member, std::string_view key) {
    const json& value = member_or_null(member, key);
    return value.is_boolean() && value.get<bool>();
}

// JSON equality of one member of both objects; absent on both sides is equal.
bool same_member(const json& a, const json& b, std::string_view key) {
    const bool in_a = has_key(a, key), in_b = has_key(b, key);
    // Present on one side only is a difference, even when the value there is null: in_a true and
    // in_b false gives false.
    if (!in_a || !in_b) return in_a == in_b;
    return a.at(std::string(key)) == b.at(std::string(key));
}

// The first member of a stored photo group whose text "assetId" is `asset_id`.
const json* member_of_photo(const json& members, std::string_view asset_id) {
    for (const json& m : members) {
        const json& id = member_or_null(m, "assetId");
        // The pointer reaches into `members`, so it is valid only while the caller keeps the
        // stored finding alive.
        if (id.is_string() && id.get_ref<const std::string&>() == asset_id) return &m;
    }
    return nullptr;
}

// A reviewed group that justified the removal, as the plan stored it.
struct RecordedGroupProof {
    std::string photo_job_id;
    std::string group_id;
    // Has to contain the entry's source finding id, or check_photo_groups refuses the group.
    std::vector<std::string> selected_asset_ids;
    // Left as JSON because check_keeper compares their id, identity and path with the stored
    // group's members by JSON equality.
    std::vector<json> keepers;
};

// Converts the four members in turn and passes on the first conversion error, so a caller never
// gets a half-filled proof.
Outcome<RecordedGroupProof> read_group_proof(const json& value) {
    RecordedGroupProof proof;
    auto job = ov_json::from_value<std::string>(member_or_null(value, "photoJobId"));
    if (!job) return std::unexpected(std::move(job.error()));
    auto group = ov_json::from_value<std::string>(member_or_null(value, "groupId"));
    if (!group) return std::unexpected(std::move(group.error()));
    auto selected = ov_json::from_value<std::vector<std::string>>(member_or_null(value, "selectedAssetIds"));
    if (!selected) return std::unexpected(std::move(selected.error()));
    auto keepers = ov_json::from_value<std::vector<json>>(member_or_null(value, "keepers"));
    if (!keepers) return std::unexpected(std::move(keepers.error()));
    return RecordedGroupProof{std::move(*job), std::move(*group), std::move(*selected), std::move(*keepers)};
}

// What the proof checks of one revalidate_entry call share. All but `job_originals` are references
// to that call's arguments and locals, so a Context must not outlive it.
struct Context {
    const ov_store::Store& store;
    const ov_store::CleanupEntry& entry;
    const std::string& home;
    const std::string& history;
    const std::set<std::string>& running_owners;
    const ov_scan::Cancellation& cancel;
    const ov_scan::TreeSnapshot& fresh;
    // The job's originals, taken once a check needs them; the store keeps
    // them from one move to the next, so a check does not grow with the job.
    std::shared_ptr<const ov_store::CleanupOriginals> job_originals;

    // The plain pointer stays valid as long as this Context holds `job_originals`. A failed read
    // leaves that null, so a later call would ask the store again.
    Outcome<const ov_store::CleanupOriginals*> originals() {
        if (!job_originals) {
            auto taken = store.cleanup_originals(entry.job_id);
            if (!taken) return store_error(taken.error());
            job_originals = std::move(*taken);
        }
        return job_originals.get();
    }
};

// Whether some entry of the job would take `kept` (or a folder holding it) away.
Outcome<bool> cleaned_by_job(Context& c, std::string_view kept) {
    auto originals = c.originals();
    if (!originals) return std::unexpected(std::move(originals.error()));
    return (*originals)->covers(kept);
}

// Proves that the source belongs to the recorded group, that its keeper stays, and that the two
// together still give the recorded digest. Other copies of the group are not read again.
Outcome<void> check_duplicate(Context& c, const json& proof) {
    auto members = ov_json::from_value<std::vector<ov_scan::ScanFile>>(member_or_null(proof, "members"));
    if (!members) return std::unexpected(std::move(members.error()));
    auto keeper = ov_json::from_value<std::string>(member_or_null(proof, "keeperPath"));
    if (!keeper) return std::unexpected(std::move(keeper.error()));
    const std::string& original = c.entry.original;

    if (std::none_of(members->begin(), members->end(),
                     [&](const ov_scan::ScanFile& m) { return paths::equal(m.path, original); }))
        return refuse("Source absent from duplicate proof");
    // A copy that the same job takes away cannot justify the removal: once all entries had moved,
    // no copy might be left.
    auto cleaned = cleaned_by_job(c, *keeper);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    if (*cleaned) return refuse("Duplicate keeper is selected for cleanup");

    std::erase_if(*members, [&](const ov_scan::ScanFile& m) {
        return !paths::equal(m.path, original) && !paths::equal(m.path, *keeper);
    });
    // Of the members a, b and c, with a as the source and c as the keeper, b is dropped and two
    // remain. One remains when the keeper is not a member or is the source itself, three when one
    // of the two is listed twice.
    if (members->size() != 2) return refuse("Missing source or retained duplicate keeper");
    auto digest = ov_scan::revalidate_duplicate_group(*members, *keeper, c.cancel);
    if (!digest) return std::unexpected(error(digest.error()));
    // The caller only saw that the key exists; its value may still be null or a number, and
    // get_ref would throw on those.
    const json& proven = member_or_null(proof, "digest");
    if (!proven.is_string()) return refuse("Missing duplicate digest");
    if (proven.get_ref<const std::string&>() != *digest) return refuse("Duplicate source or keeper changed");
    return {};
}

// Proves one retained photo: it is not leaving with this job, it is still a member of the stored
// group, and its file passes validate_photo_file with its own parent folder as the only root.
Outcome<void> check_keeper(Context& c, const json& keeper, const json& members) {
    auto path = ov_json::from_value<std::string>(member_or_null(keeper, "path"));
    if (!path) return std::unexpected(std::move(path.error()));
    auto cleaned = cleaned_by_job(c, *path);
    if (!cleaned) return std::unexpected(std::move(cleaned.error()));
    if (*cleaned) return refuse("Retained photo is selected for cleanup");
    const json& id = member_or_null(keeper, "id");
    if (!id.is_string()) return refuse("Retained photo identity missing");
    const bool still_member = std::any_of(members.begin(), members.end(), [&](const json& m) {
        const json& asset = member_or_null(m, "assetId");
        // The id alone is not enough. A group stored anew with the same id but another path or
        // identity no longer matches what the plan recorded for the keeper.
        return asset.is_string() && asset == id && same_member(m, keeper, "identity") && same_member(m, keeper, "path");
    });
    if (!still_member) return refuse("Retained photo group membership changed");
    const auto parent = paths::lexical_parent(*path);
    if (!parent) return refuse("Retained photo parent missing");
    const std::vector<std::string> roots{std::string(*parent)};
    const std::optional<std::string> home(c.home), history(c.history);
    return validate_photo_file(keeper, roots, c.running_owners, c.cancel, home, history);
}

// Each recorded group has to hold, not just one of them. It must name the source among its
// selected ids, come from a completed review job, and still be stored with the source and the
// keepers as members.
Outcome<void> check_photo_groups(Context& c, const json& proof) {
    auto groups = ov_json::from_value<std::vector<json>>(member_or_null(proof, "photoGroups"));
    if (!groups) return std::unexpected(std::move(groups.error()));
    // Asked for up front, so a store failure comes out before any group is examined; check_keeper
    // then uses the copy held in the Context.
    if (auto originals = c.originals(); !originals) return std::unexpected(std::move(originals.error()));
    const std::optional<std::string>& asset = c.entry.source_finding_id;
    for (const json& value : *groups) {
        auto group = read_group_proof(value);
        if (!group) return std::unexpected(std::move(group.error()));
        // Without a source finding id nothing ties the entry to a reviewed selection. The test for
        // `asset` comes before the search, which dereferences it.
        if (group->keepers.empty() || !asset ||
            std::find(group->selected_asset_ids.begin(), group->selected_asset_ids.end(), *asset) ==
                group->selected_asset_ids.end())
            return refuse("Missing reviewed photo keeper proof");

        auto job = c.store.job(group->photo_job_id);
        if (!job) return store_error(job.error());
        if (job->status != ov_store::JobStatus::Completed) return refuse("Photo review authority is inactive");
        auto finding = c.store.finding(group->photo_job_id, group->group_id);
        if (!finding) return store_error(finding.error());
        // Two layers: the outer result says whether the store could answer, the inner optional
        // whether the group is still there.
        if (!*finding) return refuse("Reviewed group was invalidated");
        const json& members = member_or_null(**finding, "members");
        if (!members.is_array()) return refuse("Reviewed group changed");

        const json* member = member_of_photo(members, *asset);
        if (!member) return refuse("Selected photo group membership changed");
        const json& path = member_or_null(*member, "path");
        // The identity at the root of the new snapshot, in the JSON form the stored member uses,
        // so a file replaced at the same path does not match.
        auto observed = ov_json::to_value(c.fresh.root);
        // One true flag out of the four is enough to refuse. The order matters further on: `path`
        // is known to be a text before get_ref, and `observed` to hold a value before it is
        // dereferenced. A failed conversion thus ends as a refusal.
        const bool same = !flag(*member, "favorite") && !flag(*member, "isFavorite") && !flag(*member, "protected") &&
                          !flag(*member, "manualKeep") && path.is_string() &&
                          path.get_ref<const std::string&>() == c.entry.original && observed &&
                          member_or_null(*member, "identity") == *observed;
        if (!same) return refuse("Selected photo became protected or changed group membership");

        for (const json& keeper : group->keepers)
            OV_TRY(check_keeper(c, keeper, members));
    }
    return {};
}

// Null means no call. It is a plain pointer read without a lock, so set it while no revalidation
// runs on another thread.
void (*before_destination_read)() = nullptr;

}  // namespace

void testing::set_before_destination_read(void (*hook)()) { before_destination_read = hook; }

// Puts a scan snapshot into the store's form, so that it can be compared with the entry's
// `expected` and handed to validate_trash_move.
ov_store::Snapshot store_snapshot(const ov_scan::TreeSnapshot& snapshot) {
    return ov_store::Snapshot{.identity = store_identity(snapshot.root),
                              .fingerprint = snapshot.fingerprint,
                              .allocated_bytes = snapshot.bytes,
                              .entries = snapshot.count};
}

// Success carries no value and speaks only for the moment of its reads, so it cannot be kept for a
// later move.
Outcome<void> revalidate_entry(const ov_store::Store& store, std::string_view entry_id, const std::string& home,
                               const std::string& history, const std::set<std::string>& running_owners) {
    constexpr std::string_view kInactive = "Cleanup was cancelled or already performed";
    auto entry = store.cleanup_entry(entry_id);
    if (!entry) return store_error(entry.error());
    // The entry and its job both have to be live: the entry still pending and the job still
    // running. Either one failing gives the same text.
    if (entry->state != ov_store::CleanupState::PendingTrash) return refuse(kInactive);
    auto job = store.job(entry->job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running) return refuse(kInactive);

    // Gives `proof` something lasting to refer to when the entry has none, so a stored proof need
    // not be copied.
    static const json kNoProof;
    const json& proof = entry->duplicate_proof ? *entry->duplicate_proof : kNoProof;
    const std::string& original = entry->original;
    auto generated = validated_generated_roots(proof, original);
    if (!generated) return std::unexpected(std::move(generated.error()));
    // Two separate grounds for refusal: the path is protected even with the generated roots taken
    // into account, or it lies in an application data location.
    if (ov_core::policy::is_protected_with_generated(original, home, history, *generated) ||
        ov_core::policy::location_kind(original, home) == ov_core::policy::LocationKind::AppData)
        return refuse("Protected or analysis-only cleanup source");

    // one descent from "/" for all of them
    ov_scan::IdentityWalk walk;
    for (const ov_store::ParentIdentity& parent : entry->parents)
        OV_TRY(check_durable_parent(parent, walk));
    // A missing record is refused rather than skipped, since the Trash folder could not be
    // compared with the one the plan saw.
    if (!entry->trash_parent) return refuse("Missing recorded Trash parent");
    OV_TRY(check_durable_parent(*entry->trash_parent, walk));
    if (owner_running(original, running_owners, proof)) return refuse("Owning application is running");

    // The expensive part, once every cheap check has passed.
    const ov_scan::Cancellation cancel{};
    // `generated` is moved from here, so it must not be read below; the policy check above was its
    // last use.
    auto fresh = ov_scan::snapshot_path_with_policy(original, cancel, home, history, std::move(*generated));
    if (!fresh) return std::unexpected(error(fresh.error()));
    const ov_store::Snapshot observed = store_snapshot(*fresh);
    // The whole record is compared, not just the fingerprint. A folder that held 10 entries at
    // planning and holds 11 now is refused on the count alone.
    if (observed != entry->expected) return refuse("Cleanup source changed since intent preparation");

    // The originals start as null, so an entry with neither kind of proof never asks the store for
    // them.
    Context context{store, *entry, home, history, running_owners, cancel, *fresh, nullptr};
    // The two keys are tested independently: a proof with both runs both checks, and one with
    // neither, such as an owner alone, rests on the snapshot match.
    if (has_key(proof, "digest"))
        OV_TRY(check_duplicate(context, proof));
    if (has_key(proof, "photoGroups"))
        OV_TRY(check_photo_groups(context, proof));

    // Read from "/" again, not through the folders the walk opened before the
    // snapshot and the rehash: one above the Trash folder may have been
    // renamed away or swapped for a link since.
    if (before_destination_read) before_destination_read();
    OV_TRY(require_missing_trash_destination(ov_scan::read_identity(entry->trash)));
    // The entry and job states read at the top are old by now, after a snapshot and perhaps a
    // rehash. The store is therefore asked again, with the source as just observed and the
    // destination as absent.
    auto authorised =
        store.validate_trash_move(entry_id, ov_store::Presence::present(observed), ov_store::Presence::absent());
    if (!authorised) return store_error(authorised.error());
    // False is the store's answer that the move is not allowed; the error above means it could not
    // answer.
    if (!*authorised) return refuse("Cleanup authority invalidated");
    return {};
}

}  // namespace ov_ffi::cleanup
