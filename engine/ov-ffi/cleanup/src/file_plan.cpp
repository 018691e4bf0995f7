#include <algorithm>
#include <array>

#include <blake3.h>

#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/hash.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "identity_forms.hpp"
#include "plan_json.hpp"
#include "trash_lookups.hpp"

namespace ov_ffi::cleanup {

namespace {

namespace paths = ov_base::paths;

Outcome<nlohmann::json> build_file_plan(const ov_store::Store& store, std::string_view scan_job_id,
                                        const std::vector<std::string>& selections, bool confirmed,
                                        const PlanScope& scope, const PhotoGroups& photo_groups,
                                        ReadFindings already_read);
using nlohmann::json;

using detail::member_or_null;

const std::string* text_member(const json& object, std::string_view key) {
    const json& value = member_or_null(object, key);
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The id the scan gave the finding of a file: "file-" and the BLAKE3 digest of its path.
std::string file_finding_id(std::string_view path) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, path.data(), path.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return "file-" + ov_base::to_hex(digest);
}

// The re-hashed evidence of one duplicate group, shared by every selected
// copy of it in the plan.
struct GroupProof {
    std::string digest;
    std::vector<ov_scan::ScanFile> members;
    std::string keeper;
};

// Every member equal to or inside a selected path is leaving with the plan.
const ov_scan::ScanFile* first_survivor(const std::vector<ov_scan::ScanFile>& members,
                                        const ov_core::safety::SelectionIndex& selected) {
    for (const ov_scan::ScanFile& member : members)
        if (!selected.covers(member.path)) return &member;
    return nullptr;
}

}  // namespace

Outcome<json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                   const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope) {
    return prepare_file_cleanup_with_groups(store, scan_job_id, selections, confirmed, scope, {});
}

Outcome<json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                   const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope,
                                   ReadFindings already_read) {
    return build_file_plan(store, scan_job_id, selections, confirmed, scope, {}, std::move(already_read));
}

Outcome<json> prepare_file_cleanup_with_groups(const ov_store::Store& store, std::string_view scan_job_id,
                                               const std::vector<std::string>& selections, bool confirmed,
                                               const PlanScope& scope, const PhotoGroups& photo_groups) {
    return build_file_plan(store, scan_job_id, selections, confirmed, scope, photo_groups, {});
}

namespace {

Outcome<json> build_file_plan(const ov_store::Store& store, std::string_view scan_job_id,
                              const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope,
                              const PhotoGroups& photo_groups, ReadFindings already_read) {
    if (selections.empty() || !confirmed) return refuse("Explicit confirmation and a nonempty selection required");

    auto job = store.job(scan_job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running && job->status != ov_store::JobStatus::Completed)
        return refuse("Scan job is inactive");

    if (std::set<std::string_view>(selections.begin(), selections.end()).size() != selections.size())
        return refuse("Repeated selection identifiers");

    // Cheap checks first: only the store and JSON until the overlap test passes.
    std::map<std::string, json> selected;  // working copies, by id in byte order
    std::vector<std::string> selected_paths;
    selected_paths.reserve(selections.size());
    for (const std::string& id : selections) {
        json finding;
        if (auto read = already_read.find(id); read != already_read.end()) {
            finding = std::move(read->second);
        } else {
            auto found = store.finding(scan_job_id, id);
            if (!found) return store_error(found.error());
            if (!*found) return refuse("Unknown scan finding");
            finding = std::move(**found);
        }
        // a reviewed folder photo is offered for guidance only; its review makes it a Trash candidate
        if (photo_groups.contains(id)) {
            const std::string* action = text_member(finding, "action");
            const std::string* candidate = text_member(finding, "candidateAction");
            if (action && *action == "guide" && candidate && *candidate == "trash") finding["action"] = "trash";
        }
        auto path = ov_json::from_value<std::string>(member_or_null(finding, "path"));
        if (!path) return std::unexpected(std::move(path.error()));
        selected_paths.push_back(std::move(*path));
        selected.emplace(id, std::move(finding));
    }
    // checked once here; every entry's check below looks the selection up
    const ov_core::safety::SelectionIndex selection(selected_paths);
    if (const auto& v = selection.overlap(); !v) return std::unexpected(error(v.error()));

    const ov_scan::Cancellation cancel{};
    std::map<std::string, GroupProof, std::less<>> groups;
    for (const auto& [id, finding] : selected) {
        const std::string* digest = text_member(finding, "duplicateGroup");
        if (!digest || groups.contains(*digest)) continue;
        auto group = store.finding(scan_job_id, "duplicate-" + *digest);
        if (!group) return store_error(group.error());
        if (!*group) return refuse("Duplicate group evidence missing");
        auto members = ov_json::from_value<std::vector<ov_scan::ScanFile>>(member_or_null(**group, "members"));
        if (!members) return std::unexpected(std::move(members.error()));
        const ov_scan::ScanFile* keeper = first_survivor(*members, selection);
        if (!keeper) return refuse("At least one exact copy must remain");
        // one full re-hash of the group per plan, whatever number of its copies is selected
        auto rehashed = ov_scan::revalidate_duplicate_group(*members, keeper->path, cancel);
        if (!rehashed) return std::unexpected(error(rehashed.error()));
        if (*rehashed != *digest) return refuse("Duplicate content changed after scanning");
        std::string keeper_path = keeper->path;
        groups.emplace(*digest, GroupProof{std::move(*rehashed), std::move(*members), std::move(keeper_path)});
    }

    auto job_entropy = entropy();
    if (!job_entropy) return std::unexpected(std::move(job_entropy.error()));
    const std::string cleanup_job_id = "cleanup-" + *job_entropy;
    const std::string home = scope.home.value_or("");
    const std::string history = scope.history.value_or("");

    // One check for every entry: the selection is the same for all of them.
    ov_core::safety::CleanupCheck check;
    check.confirmed = true;
    check.selection = std::move(selected_paths);
    check.home = home;
    check.history = history;
    detail::TrashLookups trash_lookups(home);
    std::vector<ov_store::CleanupEntry> entries;
    json plan_entries = json::array();
    entries.reserve(selected.size());
    for (auto& [id, finding] : selected) {
        std::vector<std::string> generated_roots;
        if (const json& proof = member_or_null(finding, "generatedProof"); !proof.is_null())
            if (const std::string* root = text_member(proof, "root")) generated_roots.push_back(*root);

        auto source = fresh(finding, scope.approved_roots, scope.running_owners, cancel, scope.home, scope.history);
        if (!source) return std::unexpected(std::move(source.error()));
        if (source->finding.action != ov_core::models::Action::trash)
            return refuse("Only verified Trash findings can execute this file cleanup");
        const std::string& path = source->finding.path;

        const GroupProof* group = nullptr;
        std::vector<ov_core::safety::DuplicateKeeperProof> keepers;
        if (const std::string* digest = text_member(finding, "duplicateGroup")) {
            group = &groups.at(*digest);
            source->proof.digest = group->digest;
            auto keeper_finding = store.finding(scan_job_id, file_finding_id(group->keeper));
            if (!keeper_finding) return store_error(keeper_finding.error());
            if (!*keeper_finding) return refuse("Keeper scan evidence unavailable");
            auto keeper =
                fresh(**keeper_finding, scope.approved_roots, scope.running_owners, cancel, scope.home, scope.history);
            if (!keeper) return std::unexpected(std::move(keeper.error()));
            keeper->proof.digest = group->digest;
            if (!keeper->finding.snapshot) return refuse("Keeper snapshot unavailable");
            keepers.push_back(ov_core::safety::DuplicateKeeperProof{.snapshot = *keeper->finding.snapshot,
                                                                    .fresh = std::move(keeper->proof),
                                                                    .path = group->keeper,
                                                                    .digest = group->digest});
        }

        check.finding = source->finding;
        check.generated_roots = std::move(generated_roots);
        check.scopes = {source->scope};
        check.fresh = source->proof;
        check.digest = group ? std::optional(group->digest) : std::nullopt;
        check.keepers = std::move(keepers);
        if (auto v = ov_core::safety::validate_cleanup(check, selection); !v) return std::unexpected(error(v.error()));

        // the source's device as its fresh snapshot just read it
        auto trash = trash_lookups.root_for(path, source->proof.snapshot.root.device);
        if (!trash) return std::unexpected(std::move(trash.error()));
        auto item_entropy = entropy();
        if (!item_entropy) return std::unexpected(std::move(item_entropy.error()));
        const std::string_view last = paths::last_component(path);
        if (last.empty()) return refuse("Missing filename");
        const std::string item_name = trash_item_name(*item_entropy, last);
        std::string destination = paths::join(*trash, item_name);
        OV_TRY(require_missing_trash_destination(trash_lookups.inside(*trash, item_name)));
        const auto& trash_parent = trash_lookups.identity(*trash);
        if (!trash_parent) return std::unexpected(error(trash_parent.error()));

        json proof = json::object();
        if (group) {
            auto members = ov_json::to_value(group->members);
            if (!members) return std::unexpected(std::move(members.error()));
            proof["digest"] = group->digest;
            proof["members"] = std::move(*members);
            proof["keeperPath"] = group->keeper;
        }
        if (const auto photos = photo_groups.find(id); photos != photo_groups.end())
            proof["photoGroups"] = json(photos->second);
        if (source->finding.owner) proof["owner"] = *source->finding.owner;
        if (const json& generated = member_or_null(finding, "generatedProof"); !generated.is_null())
            proof["generatedProof"] = generated;
        const bool has_proof = !proof.empty();

        const ov_core::models::Snapshot& seen = source->proof.snapshot;
        ov_store::CleanupEntry entry{
            .id = cleanup_job_id + ":" + id,
            .job_id = cleanup_job_id,
            .original = path,
            .trash = std::move(destination),
            .expected = ov_store::Snapshot{.identity = store_identity(seen.root),
                                           .fingerprint = seen.fingerprint,
                                           .allocated_bytes = seen.bytes,
                                           .entries = seen.count},
            .trash_snapshot = std::nullopt,
            .state = ov_store::CleanupState::PendingTrash,
            .note = std::nullopt,
            .parents = std::move(source->parents),
            .source_finding_id = id,
            .duplicate_proof = has_proof ? std::optional(proof) : std::nullopt,
            .trash_parent = ov_store::ParentIdentity{std::move(*trash), store_identity(*trash_parent)},
            .terminal_error = std::nullopt};
        // fails for a path that is not UTF-8, which no plan may carry
        auto value = entry.to_value();
        if (!value) return std::unexpected(std::move(value.error()));
        (*value)["sourceFindingId"] = id;
        (*value)["duplicateProof"] = has_proof ? std::move(proof) : json(nullptr);
        plan_entries.push_back(std::move(*value));
        entries.push_back(std::move(entry));
        finding = json();  // its entry is made; a large plan holds no finding trees beside its entries
    }

    // The only writes; every entry goes in one transaction.
    if (auto r = store.create_job(cleanup_job_id, "cleanup"); !r) return store_error(r.error(), kCleanupDiskFull);
    if (auto r = store.transition_job(cleanup_job_id, ov_store::JobStatus::Running, false); !r)
        return store_error(r.error(), kCleanupDiskFull);
    if (auto r = store.prepare_cleanup(cleanup_job_id, entries, true); !r)
        return store_error(r.error(), kCleanupDiskFull);

    return json{{"authorized", true},
                {"cleanupJobId", cleanup_job_id},
                {"entries", std::move(plan_entries)},
                {"requiresImmediateSourceParentKeeperRevalidation", true},
                {"requiresNativeNoReplaceMove", true},
                {"scanJobId", scan_job_id}};
}

}  // namespace

}  // namespace ov_ffi::cleanup
