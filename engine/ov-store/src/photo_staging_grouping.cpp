// The photo grouping transaction and the keyed pages a grouping run walks:
// members in capture order, groups by key, a group's members by asset id, and
// the provisional previews read while a scan is still running.

#include <array>

#include "ov_store/job.hpp"
#include "photo_staging.hpp"

namespace ov_store {

namespace {

using photo::no_row;

// The SQL of each kind. Only these constants ever go into a composed text;
// keys, cursors and ids are always bound.
struct KindFragments {
    const char* key;
    const char* source;
    const char* filter;
    const char* least;
    // The asset column member pages seek and order on. For Similar it is the
    // node's, equal to the member's through the join: on the member's column
    // SQLite walks every member after the cursor for each group.
    const char* member_order;
};

constexpr KindFragments kFragments[] = {
    {"m.bundle", "photo_members m", "m.bundle IS NOT NULL", "1", "m.asset"},
    {"n.cluster", "photo_members m JOIN photo_nodes n ON m.job=n.job AND m.asset=n.asset", "n.cluster IS NOT NULL", "1",
     "n.asset"},
    {"'quality'", "photo_members m", "m.quality=1", "0", "m.asset"},
    {"'utility'", "photo_members m JOIN photo_utility u ON m.job=u.job AND m.asset=u.asset", "1", "0", "m.asset"},
};

struct KindQueries {
    std::string page;
    std::string members;
    std::string preview;
};

const std::array<KindQueries, 4>& kind_queries() {
    static const std::array<KindQueries, 4> queries = [] {
        std::array<KindQueries, 4> out;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const KindFragments& f = kFragments[i];
            const std::string key = f.key;
            out[i].page = "SELECT " + key + ",COUNT(*) FROM " + f.source + " WHERE m.job=?1 AND " + f.filter + " AND " +
                          key + ">?2 GROUP BY " + key + " HAVING COUNT(*)>" + f.least + " ORDER BY " + key +
                          " LIMIT ?3";
            out[i].members = std::string("SELECT m.asset,m.review FROM ") + f.source + " WHERE m.job=?1 AND " +
                             f.filter + " AND " + key + "=?2 AND " + f.member_order + ">?3 ORDER BY " + f.member_order +
                             " LIMIT ?4";
            out[i].preview = std::string("SELECT m.asset,m.review FROM ") + f.source + " WHERE m.job=?1 AND " +
                             f.filter + " AND " + key + "=?2 ORDER BY m.asset DESC LIMIT 126";
        }
        return out;
    }();
    return queries;
}

Result<const KindQueries*> queries_for(PhotoGroupKind kind) {
    const auto index = static_cast<int>(kind);
    if (index < 0 || index > 3) return std::unexpected(StoreError::invalid("unknown photo group kind"));
    return &kind_queries()[static_cast<std::size_t>(index)];
}

constexpr std::string_view kCursorCapture = "SELECT capture FROM photo_members WHERE job=?1 AND asset=?2";
constexpr std::string_view kOrderFirst =
    "SELECT asset FROM photo_members WHERE job=?1 AND provider IS NOT NULL AND 1 ORDER BY capture IS "
    "NULL,capture,asset LIMIT ?2";
// After a cursor the order is walked in two index ranges, dated members after
// the cursor and then undated ones: as one statement with an OR, SQLite seeks
// only on the job and filters every member before the cursor, page after page.
constexpr std::string_view kOrderDatedAfter =
    "SELECT asset FROM photo_members WHERE job=?1 AND provider IS NOT NULL AND (capture IS NULL)=0 AND "
    "(capture,asset)>(?3,?4) ORDER BY capture,asset LIMIT ?2";
constexpr std::string_view kOrderUndatedFirst =
    "SELECT asset FROM photo_members WHERE job=?1 AND provider IS NOT NULL AND (capture IS NULL)=1 AND capture IS "
    "NULL ORDER BY asset LIMIT ?2";
constexpr std::string_view kOrderUndatedAfter =
    "SELECT asset FROM photo_members WHERE job=?1 AND provider IS NOT NULL AND (capture IS NULL)=1 AND capture IS "
    "NULL AND asset>?4 ORDER BY asset LIMIT ?2";
constexpr std::string_view kExactSubset =
    "SELECT COUNT(DISTINCT bundle)=1 AND COUNT(bundle)=COUNT(*) FROM photo_members m JOIN photo_nodes n ON "
    "m.job=n.job AND m.asset=n.asset WHERE m.job=?1 AND n.cluster=?2";
constexpr const char* kBatchOpen = "an observation batch is open, not a photo grouping transaction";
constexpr std::string_view kProgress = "SELECT count FROM photo_progress WHERE job=?1 AND key=?2";
constexpr int kCommitAttempts = 3;
// Review finding ids of a photo job; previews ("partial-...") are not among them.
constexpr std::string_view kClearReview =
    "DELETE FROM findings WHERE job_id=?1 AND (id GLOB 'exact-*' OR id GLOB 'similar-*' OR id GLOB "
    "'quality-review*' OR id GLOB 'utility-review*')";
constexpr std::string_view kSectionSavepoint[] = {"SAVEPOINT photo_section", "RELEASE photo_section",
                                                  "ROLLBACK TO photo_section"};

// Members are re-read for a preview only at these counter values.
bool preview_reads_members(std::int64_t count) { return count == 1 || count == 2 || (count > 0 && count % 128 == 0); }

Result<std::vector<std::string>> asset_column(sql::Statement& st, std::vector<std::string> out = {}) {
    return sql::collect_rows<std::string>(st, photo::first_text, std::move(out));
}

}  // namespace

Result<void> Store::begin_photo_grouping() const {
    if (sql::in_transaction(impl_->db))
        return std::unexpected(StoreError::invalid("photo grouping transaction already open"));
    if (auto r = sql::exec(impl_->db, "BEGIN IMMEDIATE"); !r) return r;
    // With no transaction open a batch state can only be stale; left in place,
    // record_batch would hold the run's findings in memory and never write them.
    impl_->batch.reset();
    return {};
}

// An observation batch is a transaction like any other to SQLite; ending it
// here would drop the findings and checkpoints it still holds in memory.
// A COMMIT that SQLite refuses as busy leaves the transaction open on the
// engine's only connection, where every later write would nest in it: it is
// retried a few times and then rolled back, answering the commit's failure.
Result<void> Store::commit_photo_grouping() const {
    if (open_batch(*impl_)) return std::unexpected(StoreError::invalid(kBatchOpen));
    sqlite3* db = impl_->db;
    auto r = sql::exec(db, "COMMIT");
    for (int attempt = 1; !r && attempt < kCommitAttempts && sql::in_transaction(db) &&
                          (sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY;
         ++attempt)
        r = sql::exec(db, "COMMIT");
    if (!r && sql::in_transaction(db)) (void)sql::exec(db, "ROLLBACK");
    return r;
}

Result<void> Store::rollback_photo_grouping() const {
    if (open_batch(*impl_)) return std::unexpected(StoreError::invalid(kBatchOpen));
    return sql::exec(impl_->db, "ROLLBACK");
}

Result<void> Store::clear_photo_review_findings(std::string_view job_id) const {
    auto st = impl_->cached(kClearReview);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    return st->run();
}

Result<void> Store::record_photo_section(std::string_view job_id, const nlohmann::json& event,
                                         std::string_view finding_id, std::string_view finding_text) const {
    auto& s = *impl_;
    // Inside a batch the finding would have to wait in memory as a value.
    if (open_batch(s)) return std::unexpected(StoreError::invalid("photo review section inside an observation batch"));
    if (finding_id.empty()) return std::unexpected(StoreError::invalid("empty identifier/version"));
    auto job = this->job(job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != JobStatus::Running) return std::unexpected(StoreError::not_accepting());
    auto event_text = canonical(event);
    if (!event_text) return std::unexpected(event_text.error());
    auto step = [&](std::string_view statement) -> Result<void> {
        auto st = s.cached(statement);
        if (!st) return std::unexpected(st.error());
        return st->run();
    };
    if (auto r = step(kSectionSavepoint[0]); !r) return r;
    auto written = [&]() -> Result<void> {
        {
            auto st = s.cached(kInsertEvent);
            if (!st) return std::unexpected(st.error());
            if (auto r = run_texts(*st, {job_id, *event_text}); !r) return r;
        }
        auto st = s.cached(kUpsertFinding);
        if (!st) return std::unexpected(st.error());
        return run_texts(*st, {job_id, finding_id, finding_text});
    }();
    if (!written) (void)step(kSectionSavepoint[2]);
    if (auto r = step(kSectionSavepoint[1]); !r) return r;
    return written;
}

Result<std::vector<std::string>> Store::photo_order_page(std::string_view job_id,
                                                         std::optional<std::string_view> cursor,
                                                         std::int64_t limit) const {
    if (!cursor) {
        auto st = impl_->cached(kOrderFirst);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        if (auto r = st->bind(2, limit); !r) return std::unexpected(r.error());
        return asset_column(*st);
    }
    std::optional<double> capture;
    {
        auto st = impl_->cached(kCursorCapture);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        if (auto r = st->bind(2, *cursor); !r) return std::unexpected(r.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(no_row());
        auto c = photo::optional_real(*st, 0);
        if (!c) return std::unexpected(c.error());
        capture = *c;
    }
    std::vector<std::string> out;
    if (capture) {
        auto st = impl_->cached(kOrderDatedAfter);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        if (auto r = st->bind(2, limit); !r) return std::unexpected(r.error());
        if (auto r = photo::bind_real(*st, 3, *capture); !r) return std::unexpected(r.error());
        if (auto r = st->bind(4, *cursor); !r) return std::unexpected(r.error());
        auto dated = asset_column(*st);
        if (!dated) return dated;
        out = std::move(*dated);
        // a negative limit is no limit, as in SQL
        if (limit >= 0 && static_cast<std::int64_t>(out.size()) >= limit) return out;
    }
    auto st = impl_->cached(capture ? kOrderUndatedFirst : kOrderUndatedAfter);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, limit < 0 ? limit : limit - static_cast<std::int64_t>(out.size())); !r)
        return std::unexpected(r.error());
    if (!capture) {
        if (auto r = st->bind(4, *cursor); !r) return std::unexpected(r.error());
    }
    return asset_column(*st, std::move(out));
}

Result<std::vector<PhotoGroupEntry>> Store::photo_group_page(std::string_view job_id, PhotoGroupKind kind,
                                                             std::string_view cursor_key, std::int64_t limit) const {
    auto q = queries_for(kind);
    if (!q) return std::unexpected(q.error());
    auto st = impl_->cached((*q)->page);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, cursor_key); !r) return std::unexpected(r.error());
    if (auto r = st->bind(3, limit); !r) return std::unexpected(r.error());
    return sql::collect_rows<PhotoGroupEntry>(*st, [](const sql::Statement& row) -> Result<PhotoGroupEntry> {
        auto key = row.text(0);
        if (!key) return std::unexpected(key.error());
        auto count = row.integer(1);
        if (!count) return std::unexpected(count.error());
        return PhotoGroupEntry{std::string(*key), *count};
    });
}

Result<std::vector<PhotoMemberEntry>> Store::photo_group_members(std::string_view job_id, PhotoGroupKind kind,
                                                                 std::string_view group_key,
                                                                 std::string_view cursor_asset,
                                                                 std::int64_t limit) const {
    auto q = queries_for(kind);
    if (!q) return std::unexpected(q.error());
    auto st = impl_->cached((*q)->members);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, group_key); !r) return std::unexpected(r.error());
    if (auto r = st->bind(3, cursor_asset); !r) return std::unexpected(r.error());
    if (auto r = st->bind(4, limit); !r) return std::unexpected(r.error());
    return photo::member_entries(*st);
}

Result<bool> Store::photo_group_is_exact_subset(std::string_view job_id, std::string_view cluster_id) const {
    auto st = impl_->cached(kExactSubset);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, cluster_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_row());
    auto v = st->integer(0);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Result<PhotoReviewPreview> Store::photo_review_preview(std::string_view job_id, PhotoGroupKind kind,
                                                       std::string_view key) const {
    std::string counter;
    if (kind == PhotoGroupKind::Exact) {
        counter = "exact:" + std::string(key);
    } else if (kind == PhotoGroupKind::Quality) {
        counter = "quality";
    } else {
        return std::unexpected(StoreError::invalid("Partial similarity is not final grouping"));
    }
    PhotoReviewPreview out;
    {
        auto st = impl_->cached(kProgress);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        if (auto r = st->bind(2, counter); !r) return std::unexpected(r.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            auto c = st->integer(0);
            if (!c) return std::unexpected(c.error());
            out.count = *c;
        }
    }
    if (!preview_reads_members(out.count)) return out;
    auto q = queries_for(kind);
    if (!q) return std::unexpected(q.error());
    auto st = impl_->cached((*q)->preview);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, key); !r) return std::unexpected(r.error());
    auto members = photo::member_entries(*st);
    if (!members) return std::unexpected(members.error());
    out.members = std::move(*members);
    return out;
}

}  // namespace ov_store
