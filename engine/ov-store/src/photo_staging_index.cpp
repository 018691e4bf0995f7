// The similarity index of a photo job: a disjoint-set forest over the members
// kept in photo_nodes, and candidate buckets that keep each bucket's newest
// members, so a member is compared with a bounded number of others.

#include "photo_staging.hpp"

namespace ov_store {

namespace {

using photo::no_row;

// Nodes and candidates are cleared together; rows of other jobs stay as they are.
constexpr std::string_view kResetIndex[] = {
    "DELETE FROM photo_nodes WHERE job=?1",
    "DELETE FROM photo_candidates WHERE job=?1",
};
// ?2 is bound once and used as both asset and parent: a new node is its own parent, which is how
// find_root recognises a root.
constexpr std::string_view kInsertNode = "INSERT INTO photo_nodes(job,asset,ordinal,parent) VALUES(?1,?2,?3,?2)";
constexpr std::string_view kParent = "SELECT parent FROM photo_nodes WHERE job=?1 AND asset=?2";
constexpr std::string_view kSetParent = "UPDATE photo_nodes SET parent=?3 WHERE job=?1 AND asset=?2";
constexpr std::string_view kRank = "SELECT rank FROM photo_nodes WHERE job=?1 AND asset=?2";
constexpr std::string_view kRaiseRank = "UPDATE photo_nodes SET rank=rank+1 WHERE job=?1 AND asset=?2";
constexpr std::string_view kSetCluster = "UPDATE photo_nodes SET cluster=?3 WHERE job=?1 AND asset=?2";
constexpr std::string_view kNodeCount = "SELECT COUNT(*) FROM photo_nodes WHERE job=?1";
// A row that clashes with a unique key is skipped without an error, so the row already there keeps
// its ordinal.
constexpr std::string_view kFileCandidate =
    "INSERT OR IGNORE INTO photo_candidates(job,bucket,asset,ordinal) VALUES(?1,?2,?3,?4)";
// Finds the 128th highest ordinal in the bucket and deletes what lies below it. With ordinals 1 to
// 129 that is 2, so only 1 goes. With fewer than 128 rows the subquery yields NULL, the comparison
// is never true and nothing is deleted. Rows that share the 128th ordinal stay, so ties can leave
// more than 128.
constexpr std::string_view kTrimBucket =
    "DELETE FROM photo_candidates WHERE job=?1 AND bucket=?2 AND ordinal<(SELECT ordinal FROM photo_candidates WHERE "
    "job=?1 AND bucket=?2 ORDER BY ordinal DESC LIMIT 1 OFFSET 127)";

// Union by rank keeps a sound tree below 64 levels for any number of nodes, so
// the walk counts the job's nodes only when it gets deeper than that.
constexpr std::int64_t kUncountedSteps = 64;

Result<std::int64_t> node_count(Store::Impl& s, std::string_view job_id) {
    auto st = s.cached(kNodeCount);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row());
    return st->integer(0);
}

// Shared by kSetParent and kSetCluster, so a query passed here must number its parameters as job,
// asset, new value. An UPDATE that matches no row still counts as success.
Result<void> set_text(Store::Impl& s, std::string_view query, std::string_view job_id, std::string_view asset_id,
                      std::string_view value) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, asset_id); !r) return r;
    if (auto r = st->bind(3, value); !r) return r;
    return st->run();
}

// Only a root's rank is meaningful to union_photo_nodes. Shortening a path in find_root leaves
// ranks alone, so a rank is an upper bound on the height of the tree, not its exact height.
Result<std::int64_t> rank_of(Store::Impl& s, std::string_view job_id, std::string_view asset_id) {
    auto st = s.cached(kRank);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, asset_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row());
    return st->integer(0);
}

// Follows parents to the root and points the start node at it. A parent chain
// longer than the job has nodes can only be a cycle in a damaged file; without
// the bound the walk would never end while the engine lock is held.
Result<std::string> find_root(Store::Impl& s, std::string_view job_id, std::string_view asset_id) {
    std::string current(asset_id);
    {
        // The block ends the use of the read statement before the parent is written below; the
        // loop leaves it standing on a row, and its destructor resets it.
        auto st = s.cached(kParent);
        if (!st) return std::unexpected(st.error());
        std::int64_t steps = 0;
        std::optional<std::int64_t> nodes;
        while (true) {
            photo::rewind(*st);
            if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
            if (auto r = st->bind(2, current); !r) return std::unexpected(r.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::unexpected(no_row());
            auto parent = st->text(0);
            if (!parent) return std::unexpected(parent.error());
            if (*parent == current) break;
            // The parent view points into the statement's row, so it is copied before the next
            // rewind invalidates it.
            current.assign(parent->data(), parent->size());
            // after as many steps as there are nodes, some node came twice
            if (++steps >= kUncountedSteps) {
                if (!nodes) {
                    auto n = node_count(s, job_id);
                    if (!n) return std::unexpected(n.error());
                    nodes = *n;
                }
                // A sound chain over n nodes has at most n-1 steps: with 100 nodes, step 99 can
                // still be valid and step 100 cannot. In a job of 10 nodes a cycle is reported at
                // step 64, when the count is first taken. The count is kept for the rest of the
                // walk.
                if (steps >= *nodes) return std::unexpected(StoreError::database("photo node parents form a cycle"));
            }
        }
    }
    // Only the start node is moved, not those passed on the way: for A->B->C with root C, A now
    // points at C and B is unchanged. For a root this writes its own id again, so it remains a
    // root.
    if (auto r = set_text(s, kSetParent, job_id, asset_id, current); !r) return std::unexpected(r.error());
    return current;
}

}  // namespace

// After this the job has no nodes, so insert_photo_node has to run again before any root lookup
// can succeed.
Result<void> Store::reset_photo_index(std::string_view job_id) const {
    for (auto query : kResetIndex) {
        auto st = impl_->cached(query);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return r;
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

// Must come before the asset is used in photo_node_root, union_photo_nodes or
// assign_photo_cluster: they start with find_root, which answers no_row() for an asset that has no
// node.
Result<void> Store::insert_photo_node(std::string_view job_id, std::string_view asset_id, std::int64_t ordinal) const {
    auto st = impl_->cached(kInsertNode);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, asset_id); !r) return r;
    if (auto r = st->bind(3, ordinal); !r) return r;
    return st->run();
}

// Not a pure read: find_root also updates the asset's parent, so this call needs write access to
// the database.
Result<std::string> Store::photo_node_root(std::string_view job_id, std::string_view asset_id) const {
    return find_root(*impl_, job_id, asset_id);
}

// Joins the sets of a and b by hanging the root of lower rank under the other, which keeps the
// walks in find_root short. Both arguments may be any members, not just roots. If they already
// share a root, no link or rank is changed.
Result<void> Store::union_photo_nodes(std::string_view job_id, std::string_view a, std::string_view b) const {
    auto root_a = find_root(*impl_, job_id, a);
    if (!root_a) return std::unexpected(root_a.error());
    auto root_b = find_root(*impl_, job_id, b);
    if (!root_b) return std::unexpected(root_b.error());
    if (*root_a == *root_b) return {};
    auto rank_a = rank_of(*impl_, job_id, *root_a);
    if (!rank_a) return std::unexpected(rank_a.error());
    auto rank_b = rank_of(*impl_, job_id, *root_b);
    if (!rank_b) return std::unexpected(rank_b.error());
    const bool a_wins = *rank_a >= *rank_b;  // ties go to a
    const std::string& winner = a_wins ? *root_a : *root_b;
    const std::string& loser = a_wins ? *root_b : *root_a;
    if (auto r = set_text(*impl_, kSetParent, job_id, loser, winner); !r) return r;
    // Only a tie can make the winning tree taller. With ranks 1 and 1, b's root goes under a's,
    // which becomes 2; with 2 and 1 the smaller tree fits below and the rank stays 2.
    if (*rank_a == *rank_b) {
        auto st = impl_->cached(kRaiseRank);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return r;
        if (auto r = st->bind(2, winner); !r) return r;
        return st->run();
    }
    return {};
}

// Stores the root's asset id as the cluster key, which is the same for members of one set. A later
// union moves parents but not clusters, so call this for the members once the unions are done.
Result<void> Store::assign_photo_cluster(std::string_view job_id, std::string_view asset_id) const {
    auto root = find_root(*impl_, job_id, asset_id);
    if (!root) return std::unexpected(root.error());
    return set_text(*impl_, kSetCluster, job_id, asset_id, *root);
}

// Files the asset under each key and trims that bucket straight away, so buckets stay bounded as
// the run goes on. The ordinal decides what counts as newest, so it should grow with each member
// filed.
Result<void> Store::index_photo_node(std::string_view job_id, std::string_view asset_id, std::int64_t ordinal,
                                     const std::vector<std::string>& bucket_keys) const {
    if (bucket_keys.empty()) return {};
    auto file = impl_->cached(kFileCandidate);
    if (!file) return std::unexpected(file.error());
    auto trim = impl_->cached(kTrimBucket);
    if (!trim) return std::unexpected(trim.error());
    for (const auto& key : bucket_keys) {
        // Both statements are reused for each key, and SQLite refuses to bind to a statement that
        // has been stepped but not reset.
        photo::rewind(*file);
        if (auto r = file->bind(1, job_id); !r) return r;
        if (auto r = file->bind(2, key); !r) return r;
        if (auto r = file->bind(3, asset_id); !r) return r;
        if (auto r = file->bind(4, ordinal); !r) return r;
        if (auto r = file->run(); !r) return r;
        // Trimming follows the insert so that the new row counts towards the 128.
        photo::rewind(*trim);
        if (auto r = trim->bind(1, job_id); !r) return r;
        if (auto r = trim->bind(2, key); !r) return r;
        if (auto r = trim->run(); !r) return r;
    }
    return {};
}

// Returns the assets that share at least one of the buckets, newest first. The asset being
// compared is not filtered out: if index_photo_node has already filed it under these keys, it can
// appear in its own list.
Result<std::vector<std::string>> Store::photo_candidates(std::string_view job_id,
                                                         const std::vector<std::string>& bucket_keys) const {
    std::vector<std::string> out;
    if (bucket_keys.empty()) return out;
    // The text depends only on how many keys there are, never on their content.
    std::string query = "SELECT asset FROM photo_candidates WHERE job=? AND bucket IN (";
    for (std::size_t i = 0; i < bucket_keys.size(); ++i) query.append(i == 0 ? "?" : ",?");
    // Grouping lists an asset once even if it sits in several of the buckets, ranked by its
    // highest ordinal there. The limit covers all buckets together: three full buckets still give
    // at most 128 assets.
    query.append(") GROUP BY asset ORDER BY MAX(ordinal) DESC LIMIT 128");
    auto st = impl_->cached(query);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < bucket_keys.size(); ++i) {
        // Parameter 1 is the job, so key 0 goes to parameter 2.
        if (auto r = st->bind(static_cast<int>(i) + 2, bucket_keys[i]); !r) return std::unexpected(r.error());
    }
    return sql::collect_rows<std::string>(*st, photo::first_text, std::move(out));
}

}  // namespace ov_store
