/*
 * Builds a stored cleanup plan from a confirmed selection, in three passes. The first reads the
 * selected findings and refuses overlapping paths; the second re-hashes each duplicate group once
 * and picks the copy that stays; the third proves each selection fresh, checks it against the
 * safety rules, finds its Trash destination and makes its entry. The store is written only after
 * all three have passed, so a refusal during them leaves no job behind. Findings and proofs wait
 * as canonical text between uses and become trees again only when read, which keeps a long
 * selection small in memory.
 */
#include <algorithm>
#include <array>

#include <blake3.h>

#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup_plan.hpp"
#include "ov_json/shallow.hpp"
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

// Declared ahead because the public functions that call it come before its body; both unnamed
// namespace blocks are the same namespace, so this is one function.
Outcome<nlohmann::json> build_file_plan(const ov_store::Store& store, std::string_view scan_job_id,
                                        const std::vector<std::string>& selections, bool confirmed,
                                        const PlanScope& scope, const PhotoGroups& photo_groups,
                                        ReadFindings already_read, EntryForm form);
using nlohmann::json;

using detail::member_or_null;

// Null when the member is absent or not a string. The pointer reaches into the object, so it must
// not be used after the object changes or goes away.
const std::string* text_member(const json& object, std::string_view key) {
    const json& value = member_or_null(object, key);
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// The id the scan gave the finding of a file: "file-" and the BLAKE3 digest of its path.
std::string file_finding_id(std::string_view path) {
    // The path's bytes are hashed exactly as given, so another spelling of the same path yields
    // another id, and the keeper lookup that relies on it would find nothing. The digest is 32
    // bytes.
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
    // Equal to the digest the selected findings name; build_file_plan refuses the plan before
    // storing a group whose re-hash differs.
    std::string digest;
    std::vector<ov_scan::ScanFile> members;
    // Path of the member that stays on disk: neither selected itself nor inside a selected folder.
    std::string keeper;
};

// A finding as a tree again, whether it was kept whole or not.
Outcome<json> read_back(json finding) {
    // A value that is already a tree has no raw kind and passes through untouched, so callers need
    // not know which form they hold.
    if (!ov_json::raw_kind(finding)) return finding;
    auto tree = ov_json::parse_value(ov_json::raw_text(finding));
    if (!tree) return std::unexpected(std::move(tree.error()));
    return std::move(*tree);
}

// A selected finding between the first reading and its entry: kept whole,
// with what the plan reads of every selection before it makes the entries.
struct Selected {
    // Emptied when the third pass reaches this selection, so it can be read only once.
    json finding;
    // Kept outside the text so that the duplicate pass need not parse each finding again.
    std::optional<std::string> digest;  // its duplicate group's
};

// An entry as the plan carries it, its text only: the stored record and,
// beside it, the finding's id and the proof under the plan's own names.
Outcome<json> plan_entry(const ov_store::CleanupEntry& entry, std::string_view id, const json& proof) {
    // fails for a path that is not UTF-8, which no plan may carry
    auto text = entry.serialize();
    if (!text) return std::unexpected(std::move(text.error()));
    // Splices two members into the finished text instead of building a tree. A record {"a":1}
    // without a proof becomes {"a":1,"duplicateProof":null,"sourceFindingId":"file-9"}. The
    // leading comma relies on the record having at least one member. The writer throws on failure,
    // and the catch below turns that into an ordinary refusal.
    try {
        ov_json::Writer w;
        w.out = std::move(*text);
        w.out.pop_back();  // the record's closing brace
        w.out.append(",\"duplicateProof\":");
        w.value(proof);
        w.out.append(",\"sourceFindingId\":");
        w.string(id);
        w.out.push_back('}');
        text = std::move(w.out);
    } catch (const ov_json::Failure& f) {
        return std::unexpected(f.message);
    }
    // The size limit is set to this text's own length, so an entry is not refused merely for being
    // long, for instance when its proof lists many group members.
    auto whole = ov_json::parse_whole(*text, {.max_bytes = text->size()});
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::move(*whole);
}

}  // namespace

// Works by writing the value out canonically and wrapping that text as one raw value; read_back is
// the inverse.
Outcome<json> kept_whole(const json& finding) {
    auto text = ov_json::dump(finding);
    if (!text) return std::unexpected(std::move(text.error()));
    auto whole = ov_json::carried_value(*text);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return std::move(*whole);
}

namespace {

// Every member equal to or inside a selected path is leaving with the plan.
const ov_scan::ScanFile* first_survivor(const std::vector<ov_scan::ScanFile>& members,
                                        const ov_core::safety::SelectionIndex& selected) {
    // The first in recorded order wins. With members /r/a/x and /r/b/x and the folder /r/a
    // selected, /r/a/x is covered and /r/b/x is returned. Null means the plan would remove every
    // copy. The pointer reaches into the caller's vector.
    for (const ov_scan::ScanFile& member : members)
        if (!selected.covers(member.path)) return &member;
    return nullptr;
}

}  // namespace

// Without photo groups, a finding whose action is "guide" is never raised to "trash" and is
// refused later.
Outcome<json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                   const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope) {
    return prepare_file_cleanup_with_groups(store, scan_job_id, selections, confirmed, scope, {});
}

Outcome<json> prepare_file_cleanup(const ov_store::Store& store, std::string_view scan_job_id,
                                   const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope,
                                   ReadFindings already_read, EntryForm form) {
    // The findings are moved in, since the plan consumes them as it reads them.
    return build_file_plan(store, scan_job_id, selections, confirmed, scope, {}, std::move(already_read), form);
}

Outcome<json> prepare_file_cleanup_with_groups(const ov_store::Store& store, std::string_view scan_job_id,
                                               const std::vector<std::string>& selections, bool confirmed,
                                               const PlanScope& scope, const PhotoGroups& photo_groups) {
    // Nothing has been read beforehand here, so every finding comes from the store, and the
    // entries are returned as trees.
    return build_file_plan(store, scan_job_id, selections, confirmed, scope, photo_groups, {}, EntryForm::Tree);
}

namespace {

Outcome<json> build_file_plan(const ov_store::Store& store, std::string_view scan_job_id,
                              const std::vector<std::string>& selections, bool confirmed, const PlanScope& scope,
                              const PhotoGroups& photo_groups, ReadFindings already_read, EntryForm form) {
    if (selections.empty() || !confirmed) return refuse("Explicit confirmation and a nonempty selection required");

    // A plan may be made while the scan still runs, because each finding it uses is proven again
    // on its own below.
    auto job = store.job(scan_job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Running && job->status != ov_store::JobStatus::Completed)
        return refuse("Scan job is inactive");

    // Ids must be unique: they key the working map, they form the entry ids, and an already read
    // finding is moved out at its first use, so a second lookup would meet an emptied value.
    if (std::set<std::string_view>(selections.begin(), selections.end()).size() != selections.size())
        return refuse("Repeated selection identifiers");

    // Cheap checks first: only the store and JSON until the overlap test passes.
    std::map<std::string, Selected> selected;  // working copies, by id in byte order
    std::vector<std::string> selected_paths;
    selected_paths.reserve(selections.size());
    for (const std::string& id : selections) {
        json finding;
        if (auto read = already_read.find(id); read != already_read.end()) {
            auto tree = read_back(std::move(read->second));
            if (!tree) return std::unexpected(std::move(tree.error()));
            finding = std::move(*tree);
        } else {
            auto found = store.finding(scan_job_id, id);
            if (!found) return store_error(found.error());
            if (!*found) return refuse("Unknown scan finding");
            finding = std::move(**found);
        }
        // a reviewed folder photo is offered for guidance only; its review makes it a Trash candidate
        if (photo_groups.contains(id)) {
            // Only this working copy changes, not the stored finding. The raised action is what
            // the Trash check in the third pass sees; both members must match, so a group proof
            // alone does not make a finding a candidate.
            const std::string* action = text_member(finding, "action");
            const std::string* candidate = text_member(finding, "candidateAction");
            if (action && *action == "guide" && candidate && *candidate == "trash") finding["action"] = "trash";
        }
        auto path = ov_json::from_value<std::string>(member_or_null(finding, "path"));
        if (!path) return std::unexpected(std::move(path.error()));
        selected_paths.push_back(std::move(*path));
        std::optional<std::string> digest;
        if (const std::string* group = text_member(finding, "duplicateGroup")) digest = *group;
        auto kept = kept_whole(finding);
        if (!kept) return std::unexpected(std::move(kept.error()));
        // The map sorts by id, so selections given as "file-b", "file-a" are planned as "file-a",
        // "file-b". selected_paths keeps the caller's order; nothing pairs the two by position.
        selected.emplace(id, Selected{std::move(*kept), std::move(digest)});
    }
    // checked once here; every entry's check below looks the selection up
    const ov_core::safety::SelectionIndex selection(selected_paths);
    // Overlapping selections must stop here, before the hashing: one entry's move could otherwise
    // carry away another entry's source.
    if (const auto& v = selection.overlap(); !v) return std::unexpected(error(v.error()));

    const ov_scan::Cancellation cancel{};
    std::map<std::string, GroupProof, std::less<>> groups;
    for (const auto& [id, kept] : selected) {
        const std::optional<std::string>& digest = kept.digest;
        // Several selected copies may share a digest; the first one met does the work for all of
        // them.
        if (!digest || groups.contains(*digest)) continue;
        // The group's evidence is a finding of its own in the same scan, its id formed from the
        // digest: digest "ab12" is looked up as "duplicate-ab12".
        auto group = store.finding(scan_job_id, "duplicate-" + *digest);
        if (!group) return store_error(group.error());
        if (!*group) return refuse("Duplicate group evidence missing");
        auto members = ov_json::from_value<std::vector<ov_scan::ScanFile>>(member_or_null(**group, "members"));
        if (!members) return std::unexpected(std::move(members.error()));
        // The keeper is chosen against the whole selection, not one entry, so two entries cannot
        // each count on a copy that the other removes.
        const ov_scan::ScanFile* keeper = first_survivor(*members, selection);
        if (!keeper) return refuse("At least one exact copy must remain");
        // one full re-hash of the group per plan, whatever number of its copies is selected
        auto rehashed = ov_scan::revalidate_duplicate_group(*members, keeper->path, cancel);
        if (!rehashed) return std::unexpected(error(rehashed.error()));
        // Equal copies are not enough: if all of them had changed in the same way, they would
        // still match each other but not the digest recorded by the scan.
        if (*rehashed != *digest) return refuse("Duplicate content changed after scanning");
        // Copied first because keeper points into the members, which the next statement gives
        // away.
        std::string keeper_path = keeper->path;
        groups.emplace(*digest, GroupProof{std::move(*rehashed), std::move(*members), std::move(keeper_path)});
    }

    auto job_entropy = entropy();
    if (!job_entropy) return std::unexpected(std::move(job_entropy.error()));
    const std::string cleanup_job_id = "cleanup-" + *job_entropy;
    // An absent folder becomes an empty string for the safety check and the Trash lookups, while
    // fresh still receives the optional itself.
    const std::string home = scope.home.value_or("");
    const std::string history = scope.history.value_or("");

    // One check for every entry: the selection is the same for all of them.
    ov_core::safety::CleanupCheck check;
    // Unconfirmed calls were refused at the top, so this is already established.
    check.confirmed = true;
    check.selection = std::move(selected_paths);
    check.home = home;
    check.history = history;
    detail::TrashLookups trash_lookups(home);
    std::vector<ov_store::CleanupEntry> entries;
    json plan_entries = json::array();
    entries.reserve(selected.size());
    for (auto& [id, kept] : selected) {
        // Taking the text out of the map frees it as the loop goes, so only the current
        // selection's finding is held as a tree.
        auto read = read_back(std::exchange(kept.finding, json()));
        if (!read) return std::unexpected(std::move(read.error()));
        const json finding = std::move(*read);
        std::vector<std::string> generated_roots;
        if (const json& proof = member_or_null(finding, "generatedProof"); !proof.is_null())
            if (const std::string* root = text_member(proof, "root")) generated_roots.push_back(*root);

        // The disk is read again for this selection; from here on the plan uses what fresh
        // returns, not the values the scan stored.
        auto source = fresh(finding, scope.approved_roots, scope.running_owners, cancel, scope.home, scope.history);
        if (!source) return std::unexpected(std::move(source.error()));
        if (source->finding.action != ov_core::models::Action::trash)
            return refuse("Only verified Trash findings can execute this file cleanup");
        const std::string& path = source->finding.path;

        // Stays null for a selection outside any duplicate group; the proof and the check below
        // branch on it.
        const GroupProof* group = nullptr;
        std::vector<ov_core::safety::DuplicateKeeperProof> keepers;
        if (kept.digest) {
            // The second pass stored a proof for every digest in the selection or refused the
            // plan, so the lookup cannot miss.
            group = &groups.at(*kept.digest);
            // The digest comes from the group's re-hash, so the file is not hashed again for each
            // selected copy.
            source->proof.digest = group->digest;
            auto keeper_finding = store.finding(scan_job_id, file_finding_id(group->keeper));
            if (!keeper_finding) return store_error(keeper_finding.error());
            if (!*keeper_finding) return refuse("Keeper scan evidence unavailable");
            // The re-hash covered only content. The keeper must also pass the same root, ancestor,
            // snapshot and owner proof as the file being moved, and this is repeated for each
            // selected copy.
            auto keeper =
                fresh(**keeper_finding, scope.approved_roots, scope.running_owners, cancel, scope.home, scope.history);
            if (!keeper) return std::unexpected(std::move(keeper.error()));
            keeper->proof.digest = group->digest;
            // The finding's snapshot and the fresh proof are handed over side by side, so a keeper
            // without the former cannot back a removal.
            if (!keeper->finding.snapshot) return refuse("Keeper snapshot unavailable");
            keepers.push_back(ov_core::safety::DuplicateKeeperProof{.snapshot = *keeper->finding.snapshot,
                                                                    .fresh = std::move(keeper->proof),
                                                                    .path = group->keeper,
                                                                    .digest = group->digest});
        }

        // The check object is reused for every entry, so each field that varies is assigned again
        // here, including an empty digest and keeper list; a field left out would judge this entry
        // by the previous one's evidence.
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
        // The random part is drawn anew for each entry, so /r/a/x.txt and /r/b/x.txt get different
        // names in the same Trash folder although both end in "-x.txt".
        const std::string item_name = trash_item_name(*item_entropy, last);
        std::string destination = paths::join(*trash, item_name);
        // Returns the refusal unless the lookup shows that nothing is there; a lookup that failed
        // does not count as a free destination.
        OV_TRY(require_missing_trash_destination(trash_lookups.inside(*trash, item_name)));
        // The folder's identity goes into the entry, so a later check can tell whether the Trash
        // folder is still the same one.
        const auto& trash_parent = trash_lookups.identity(*trash);
        if (!trash_parent) return std::unexpected(error(trash_parent.error()));

        json proof = json::object();
        if (group) {
            // written once here, read by nobody: kept as its text
            auto members = ov_json::write(group->members);
            if (!members) return std::unexpected(std::move(members.error()));
            auto whole = ov_json::parse_whole(*members, {.max_bytes = members->size()});
            if (!whole) return std::unexpected(std::move(whole.error()));
            // These members appear only for duplicates; photo groups, owner and generated proof
            // are added independently, so one proof may carry several kinds of evidence.
            proof["digest"] = group->digest;
            proof["members"] = std::move(*whole);
            proof["keeperPath"] = group->keeper;
        }
        if (const auto photos = photo_groups.find(id); photos != photo_groups.end())
            proof["photoGroups"] = json(photos->second);
        if (source->finding.owner) proof["owner"] = *source->finding.owner;
        if (const json& generated = member_or_null(finding, "generatedProof"); !generated.is_null())
            proof["generatedProof"] = generated;
        // An empty proof is never stored as an empty object: the entry gets no proof and the
        // plan's text shows null.
        const bool has_proof = !proof.empty();
        if (has_proof) {
            auto whole = kept_whole(proof);
            if (!whole) return std::unexpected(std::move(whole.error()));
            proof = std::move(*whole);
        } else {
            proof = json(nullptr);
        }

        const ov_core::models::Snapshot& seen = source->proof.snapshot;
        // The expected state is the snapshot fresh has just taken. The entry id joins job and
        // finding, as in "cleanup-<entropy>:file-x", so planning the same finding again gives a
        // new id. The destination was built before the Trash path is moved into the last folder
        // record.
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
        auto value = plan_entry(entry, id, proof);
        if (!value) return std::unexpected(std::move(value.error()));
        // Only the tree form pays for parsing; the text form leaves the raw value in the answer.
        // The test that follows catches a failed parse.
        if (form == EntryForm::Tree) value = read_back(std::move(*value));
        if (!value) return std::unexpected(std::move(value.error()));
        plan_entries.push_back(std::move(*value));
        entries.push_back(std::move(entry));
    }

    // The only writes; every entry goes in one transaction.
    if (auto r = store.create_job(cleanup_job_id, "cleanup"); !r) return store_error(r.error(), kCleanupDiskFull);
    if (auto r = store.transition_job(cleanup_job_id, ov_store::JobStatus::Running, false); !r)
        return store_error(r.error(), kCleanupDiskFull);
    if (auto r = store.prepare_cleanup(cleanup_job_id, entries, true); !r)
        return store_error(r.error(), kCleanupDiskFull);

    // Reached only when every selection has passed and the entries are stored, which is why the
    // flags are constants. They tell the caller that this plan does not replace the checks at the
    // moment of the move.
    return json{{"authorized", true},
                {"cleanupJobId", cleanup_job_id},
                {"entries", std::move(plan_entries)},
                {"requiresImmediateSourceParentKeeperRevalidation", true},
                {"requiresNativeNoReplaceMove", true},
                {"scanJobId", scan_job_id}};
}

}  // namespace

}  // namespace ov_ffi::cleanup
