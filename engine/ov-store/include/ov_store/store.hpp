#pragma once
// The engine's handle on its SQLite database. One Store per engine; every call
// arrives under the engine mutex, so the store takes no lock of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_store/error.hpp"

namespace ov_store {

struct Job;
struct JobEvent;
struct JobRow;
enum class JobStatus;
struct Checkpoint;

// A finding to insert or replace: (finding id, value).
using FindingWrite = std::pair<std::string, nlohmann::json>;

// What changed among a job's findings after a mark: the visible findings
// written since, as their stored texts in id order, and the ids written since
// that are gone or hidden. `complete` says `texts` holds every visible
// finding instead (the first read, or a mark this store never gave).
struct FindingChanges {
    std::uint64_t mark = 0;
    bool complete = false;
    std::vector<std::string> texts;
    std::vector<std::string> removed;
};

struct DigestKey;
struct AnalysisKey;
struct CleanupEntry;
class CleanupOriginals;
struct StorageAccounting;
struct Snapshot;
struct Presence;
enum class RestoreDecision;
// Photo staging, similarity index and grouping (<ov_store/photo.hpp>).
enum class PhotoGroupKind : int;
struct PhotoGroupEntry;
struct PhotoMemberEntry;
struct PhotoReviewPreview;

template <class T>
using Result = std::expected<T, StoreError>;

// One digest-cache record with the full record of the same file, if any. The
// views are valid during the call only.
using DigestPairVisitor = std::function<void(const DigestKey& partial_key, std::string_view partial_digest,
                                             std::optional<std::string_view> full_digest)>;

// The Trash presence observed for one entry, for accounting.
using EntryPresence = std::pair<std::string, Presence>;

// Whole milliseconds since 1970; 0 for a clock before 1970.
std::uint64_t now_ms();

// The store's path rule: absolute, no "." or ".." segment, no NUL, not the root.
Result<void> absolute_path(std::string_view path);

// A digest-cache record as the export reads it: `partial_key` is null when the
// stored key does not decode (the export counts and passes over it). Returns
// false to stop. The pointer and views are valid during the call only.
using DigestExportVisitor = std::function<bool(const DigestKey* partial_key, std::string_view partial_digest,
                                               std::optional<std::string_view> full_digest)>;

struct StoreAccess;

class Store {
public:
    // The database file: read-write, created (mode 0600) when missing, never
    // through a symbolic link. An existing file keeps its mode.
    static Result<Store> open(const std::string& path);
    static Result<Store> open_in_memory();

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    Result<std::uint32_t> schema_version() const;

    // Jobs and the event log.
    Result<Job> create_job(std::string_view id, std::string_view kind) const;
    Result<Job> transition_job(std::string_view id, JobStatus to, bool revalidated) const;
    Result<Job> job(std::string_view id) const;
    Result<std::vector<Job>> jobs() const;
    Result<std::vector<JobEvent>> events(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const;
    Result<std::string> events_json(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const;
    // The same page with `unstored` (event texts, in order) after the stored
    // events, numbered as the store would number them if it appended them now.
    Result<std::string> events_json(std::string_view job_id, std::uint64_t after, std::uint32_t limit,
                                    const std::vector<std::string>& unstored) const;
    Result<std::int64_t> latest_event_sequence(std::string_view job_id) const;
    Result<void> recover_interrupted_jobs() const;

    // Findings: reads merge an open observation batch over the saved rows.
    Result<std::optional<nlohmann::json>> finding(std::string_view job_id, std::string_view finding_id) const;
    // As finding, without a copy: only inside an observation batch, whose memory
    // holds the answer until the batch next records (nullptr: no such finding).
    Result<const nlohmann::json*> peek_finding(std::string_view job_id, std::string_view finding_id) const;
    // Reads the saved findings of all `ids` that the open batch does not know
    // yet with one query, so later reads of them in the batch need none.
    Result<void> prefetch_findings(std::string_view job_id, const std::vector<std::string>& ids) const;
    // As peek_finding for each (id, path) of `at`, for an overlap check: a
    // saved row is read only when it is actionable, and answers nullptr
    // otherwise, as a missing one does.
    Result<std::vector<const nlohmann::json*>> peek_actionable_findings(
        std::string_view job_id, const std::vector<std::pair<std::string, std::string>>& at) const;
    Result<std::vector<nlohmann::json>> findings(std::string_view job_id) const;
    Result<std::vector<nlohmann::json>> visible_findings(std::string_view job_id) const;
    // Hands each finding of the job to `visit`, in id order, parsed one at a
    // time (with a batch open, as findings() merges them); false from `visit`
    // ends the walk. A malformed row ends it with its error.
    Result<void> each_finding(std::string_view job_id, const std::function<bool(const nlohmann::json&)>& visit) const;
    // The job's findings changed after `since` (0: all of them), with the
    // mark to ask from next time.
    Result<FindingChanges> finding_changes(std::string_view job_id, std::uint64_t since) const;
    Result<bool> has_finding_identity(std::string_view job_id, const nlohmann::json& identity) const;
    Result<bool> has_actionable_descendant(std::string_view job_id, std::string_view folder) const;
    // How many saved findings of the job a cleanup could take (trash or tool),
    // read from the connection's copy; an open batch's are not counted.
    Result<std::uint64_t> actionable_finding_count(std::string_view job_id) const;
    Result<void> update_saved_finding(std::string_view job_id, std::string_view finding_id,
                                      const nlohmann::json& value) const;
    // Appends one event to a job in any status, for news about a job that
    // has already ended (a finding refresh after the scan completed).
    Result<void> record_job_event(std::string_view job_id, const nlohmann::json& event) const;

    // Checkpoints and event batches.
    Result<std::optional<Checkpoint>> checkpoint(std::string_view job_id) const;
    // The event's sequence, which is also the new checkpoint's revision.
    Result<std::int64_t> record_batch(std::string_view job_id, const nlohmann::json& event,
                                      const std::vector<FindingWrite>& findings,
                                      const std::optional<nlohmann::json>& checkpoint_payload) const;
    // The same, handing the findings and the payload over instead of copying them.
    Result<std::int64_t> record_batch(std::string_view job_id, const nlohmann::json& event,
                                      std::vector<FindingWrite>&& findings,
                                      std::optional<nlohmann::json>&& checkpoint_payload) const;

    // Observation batches: one write transaction whose findings and checkpoints
    // wait in memory until commit.
    Result<void> begin_observation_batch() const;
    Result<void> commit_observation_batch() const;
    Result<void> rollback_observation_batch() const;

    // Job endings and filesystem restart.
    Result<Job> finalize_job_with_receipt(std::string_view job_id, JobStatus status, const nlohmann::json& receipt,
                                          const std::vector<FindingWrite>& findings,
                                          const std::optional<nlohmann::json>& checkpoint_payload) const;
    // Ends a running job in one transaction: `events` appended in order, the
    // findings written, the status set with its status event. A job that is
    // not running is refused as not accepting observations.
    Result<Job> finish_running_job(std::string_view job_id, JobStatus status, const std::vector<nlohmann::json>& events,
                                   const std::vector<FindingWrite>& findings) const;
    Result<Job> restart_filesystem_scan(std::string_view job_id, const nlohmann::json& payload) const;

    // Tool cleanup job: the job, its intent, event and checkpoint in one go.
    Result<Job> prepare_tool_job(std::string_view job_id, const nlohmann::json& intent) const;
    // Photo cleanup job: created running, with its status event and the
    // intent event, in one transaction.
    Result<Job> prepare_photo_cleanup_job(std::string_view job_id, const nlohmann::json& intent_event) const;
    // Jobs with damaged records: every row, decoded or not, in creation order;
    // and one unfinished job ended as failed, its reason in the status event.
    Result<std::vector<JobRow>> job_rows() const;
    Result<Job> fail_job(std::string_view id, std::string_view reason) const;

    // Digest and analysis caches.
    Result<void> put_digest(const DigestKey& key, std::string_view digest) const;
    Result<std::optional<std::string>> digest(const DigestKey& key) const;
    Result<std::int64_t> digest_entry_count(std::string_view digest_version) const;
    Result<std::vector<std::pair<DigestKey, std::string>>> digest_entries(std::string_view digest_version,
                                                                          std::uint32_t limit) const;
    Result<void> visit_digest_pairs(std::string_view partial_version, std::string_view full_version,
                                    std::uint32_t limit, const DigestPairVisitor& visitor) const;
    // The same records for the scan request's cache export: newest first, a
    // damaged key handed on as null rather than ending the walk.
    Result<void> export_digest_pairs(std::string_view partial_version, std::string_view full_version,
                                     std::uint32_t limit, const DigestExportVisitor& visitor) const;
    Result<void> put_analysis(const AnalysisKey& key, const nlohmann::json& data) const;
    Result<std::optional<nlohmann::json>> analysis(const AnalysisKey& key) const;
    Result<void> invalidate_assets(const std::vector<std::string>& asset_ids) const;
    Result<void> invalidate_all_analysis() const;
    Result<void> invalidate_file(std::uint64_t device, std::uint64_t inode) const;

    // Cleanup journal.
    Result<void> prepare_cleanup(std::string_view job_id, const std::vector<CleanupEntry>& entries,
                                 bool confirmed) const;
    Result<bool> validate_trash_move(std::string_view entry_id, const Presence& original, const Presence& trash) const;
    Result<CleanupEntry> reconcile_cleanup(std::string_view entry_id, const Presence& original,
                                           const Presence& trash) const;
    Result<CleanupEntry> mark_cleanup_failed(std::string_view entry_id, std::string_view message) const;
    Result<Job> finalize_cleanup_job(std::string_view job_id) const;
    Result<CleanupEntry> cleanup_entry(std::string_view entry_id) const;
    Result<std::vector<CleanupEntry>> cleanup_entries(std::string_view job_id) const;
    // The originals of every entry of the job, read once and kept until an
    // entry of the cleanup table is added, removed or moved to another job, or
    // the job ends; fails as `cleanup_entries` does.
    Result<std::shared_ptr<const CleanupOriginals>> cleanup_originals(std::string_view job_id) const;
    Result<std::vector<CleanupEntry>> pending_cleanup() const;

    // Cleanup restores, aborts and storage accounting.
    Result<CleanupEntry> refresh_trash_ctime(std::string_view entry_id, const Snapshot& recorded,
                                             const Snapshot& fresh) const;
    Result<RestoreDecision> restore_decision(std::string_view entry_id, const Presence& original,
                                             const Presence& trash) const;
    Result<CleanupEntry> prepare_restore(std::string_view entry_id, const Presence& original,
                                         const Presence& trash) const;
    Result<void> abort_cleanup(std::string_view entry_id, const Presence& original, const Presence& trash) const;
    Result<StorageAccounting> accounting(std::string_view job_id, const std::vector<EntryPresence>& trash_presences,
                                         std::optional<std::uint64_t> actual_reclaimed_bytes) const;

    // Photo staging: members, counters, utility set (tables created on demand).
    Result<void> initialize_photo_staging() const;
    Result<void> clear_photo_staging(std::string_view job_id) const;
    Result<void> invalidate_photo_staging(std::optional<std::string_view> asset_id) const;
    Result<void> clear_partial_photo_findings(std::string_view job_id) const;
    Result<void> put_photo_member(std::string_view job_id, std::string_view asset_id, const nlohmann::json& member,
                                  const nlohmann::json& review, bool similarity_evidence, bool quality_evidence) const;
    Result<void> adjust_photo_progress(std::string_view job_id, std::string_view key, std::int32_t delta) const;
    Result<std::optional<nlohmann::json>> photo_member(std::string_view job_id, std::string_view asset_id) const;
    Result<std::optional<nlohmann::json>> photo_evidence(std::string_view job_id, std::string_view asset_id) const;
    Result<std::int64_t> photo_member_count(std::string_view job_id) const;
    Result<void> set_photo_utility(std::string_view job_id, std::string_view asset_id, bool utility) const;

    // Photo similarity index: union-find over the members and candidate buckets.
    Result<void> reset_photo_index(std::string_view job_id) const;
    Result<void> insert_photo_node(std::string_view job_id, std::string_view asset_id, std::int64_t ordinal) const;
    Result<std::string> photo_node_root(std::string_view job_id, std::string_view asset_id) const;
    Result<void> union_photo_nodes(std::string_view job_id, std::string_view a, std::string_view b) const;
    Result<void> assign_photo_cluster(std::string_view job_id, std::string_view asset_id) const;
    Result<void> index_photo_node(std::string_view job_id, std::string_view asset_id, std::int64_t ordinal,
                                  const std::vector<std::string>& bucket_keys) const;
    Result<std::vector<std::string>> photo_candidates(std::string_view job_id,
                                                      const std::vector<std::string>& bucket_keys) const;

    // Photo grouping transaction and the review pages read inside it.
    Result<void> begin_photo_grouping() const;
    Result<void> commit_photo_grouping() const;
    Result<void> rollback_photo_grouping() const;
    Result<std::vector<std::string>> photo_order_page(std::string_view job_id, std::optional<std::string_view> cursor,
                                                      std::int64_t limit) const;
    Result<std::vector<PhotoGroupEntry>> photo_group_page(std::string_view job_id, PhotoGroupKind kind,
                                                          std::string_view cursor_key, std::int64_t limit) const;
    Result<std::vector<PhotoMemberEntry>> photo_group_members(std::string_view job_id, PhotoGroupKind kind,
                                                              std::string_view group_key, std::string_view cursor_asset,
                                                              std::int64_t limit) const;
    Result<bool> photo_group_is_exact_subset(std::string_view job_id, std::string_view cluster_id) const;
    // The job's review findings of an earlier grouping run (never previews).
    Result<void> clear_photo_review_findings(std::string_view job_id) const;
    // One review section: its event and its finding, given as the canonical
    // text the caller already wrote, so a large section is serialised once.
    Result<void> record_photo_section(std::string_view job_id, const nlohmann::json& event,
                                      std::string_view finding_id, std::string_view finding_text) const;
    Result<PhotoReviewPreview> photo_review_preview(std::string_view job_id, PhotoGroupKind kind,
                                                    std::string_view key) const;

    // The connection and statement cache; only the store's own files see inside.
    struct Impl;

private:
    friend struct StoreAccess;
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov_store
