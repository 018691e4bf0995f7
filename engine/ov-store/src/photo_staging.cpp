// Photo staging: one row per analysed member of a photo job, the counters that
// feed the provisional previews, and the utility set.

#include <cmath>
#include <limits>

#include "ov_base/hex.hpp"
#include "photo_staging.hpp"

namespace ov_store {

namespace {

using nlohmann::json;
using photo::no_row;

// Both limits count bytes of canonical text and are inclusive: a review of exactly 65,536 bytes is
// accepted, one of 65,537 is refused before a row is touched.
constexpr std::size_t kMaxReviewBytes = 65'536;
constexpr std::size_t kMaxMemberBytes = 1'048'576;

// Must be read before the upsert, which overwrites both columns; the counters are moved by
// comparing these old values with the new ones.
constexpr std::string_view kPreviousState = "SELECT bundle,quality FROM photo_members WHERE job=?1 AND asset=?2";
// The placeholder numbers don't follow the column order: evidence is ?9 and review ?10, though
// both stand right after data. On conflict every non-key column is replaced, also by NULL, so
// nothing from an earlier staging of the same member survives.
constexpr std::string_view kUpsertMember =
    "INSERT INTO photo_members(job,asset,data,evidence,review,capture,provider,revision,bundle,quality) "
    "VALUES(?1,?2,?3,?9,?10,?4,?5,?6,?7,?8) ON CONFLICT(job,asset) DO UPDATE SET "
    "data=excluded.data,evidence=excluded.evidence,review=excluded.review,capture=excluded.capture,provider=excluded."
    "provider,revision=excluded.revision,bundle=excluded.bundle,quality=excluded.quality";
// The count is held at zero or above on both paths: a first delta of -1 inserts 0, a count of 3
// with -1 becomes 2, and a count of 0 with -1 stays 0.
constexpr std::string_view kAdjustProgress =
    "INSERT INTO photo_progress(job,key,count) VALUES(?1,?2,MAX(?3,0)) ON CONFLICT(job,key) DO UPDATE SET "
    "count=MAX(count+?3,0)";
constexpr std::string_view kDeleteFinding = "DELETE FROM findings WHERE job_id=?1 AND id=?2";
constexpr std::string_view kDeleteQualityFinding = "DELETE FROM findings WHERE job_id=?1 AND id='partial-quality'";
// SQLite's json_extract gives 1 for a JSON true and NULL for a missing key, so findings without
// the flag are kept.
constexpr std::string_view kClearPartial =
    "DELETE FROM findings WHERE job_id=?1 AND json_extract(data,'$.partialCoverage')=1";
constexpr std::string_view kMemberData = "SELECT data FROM photo_members WHERE job=?1 AND asset=?2";
constexpr std::string_view kMemberEvidence = "SELECT evidence FROM photo_members WHERE job=?1 AND asset=?2";
constexpr std::string_view kMemberCount = "SELECT COUNT(*) FROM photo_members WHERE job=?1";
constexpr std::string_view kMarkUtility = "INSERT OR IGNORE INTO photo_utility(job,asset) VALUES(?1,?2)";
constexpr std::string_view kUnmarkUtility = "DELETE FROM photo_utility WHERE job=?1 AND asset=?2";

// Staging tables only, counters included; findings stay, and clear_partial_photo_findings removes
// the provisional ones of a job.
constexpr std::string_view kClearJob[] = {
    "DELETE FROM photo_members WHERE job=?1",    "DELETE FROM photo_nodes WHERE job=?1",
    "DELETE FROM photo_candidates WHERE job=?1", "DELETE FROM photo_progress WHERE job=?1",
    "DELETE FROM photo_utility WHERE job=?1",
};
// Walked with the same index as kInvalidateAll, so the two lists must keep equal length and name
// the same table at each position.
constexpr std::string_view kInvalidateAsset[] = {
    "DELETE FROM photo_members WHERE asset=?1",
    "DELETE FROM photo_nodes WHERE asset=?1",
    "DELETE FROM photo_candidates WHERE asset=?1",
    "DELETE FROM photo_utility WHERE asset=?1",
};
constexpr std::string_view kInvalidateAll[] = {
    "DELETE FROM photo_members",
    "DELETE FROM photo_nodes",
    "DELETE FROM photo_candidates",
    "DELETE FROM photo_utility",
};
// Rebuilds the counters from the members that are left, so it has to run after the deletes and in
// this order. A job with three members, two of them sharing bundle B, gets 'exact:B' = 2; a bundle
// or quality count with no members left gets no row at all.
constexpr std::string_view kRecountProgress[] = {
    "DELETE FROM photo_progress",
    "INSERT INTO photo_progress SELECT job,'exact:'||bundle,COUNT(*) FROM photo_members WHERE bundle IS NOT NULL GROUP "
    "BY job,bundle",
    "INSERT INTO photo_progress SELECT job,'quality',COUNT(*) FROM photo_members WHERE quality=1 GROUP BY job",
};
// A finding goes as a whole as soon as one element of its assetIds equals the asset, whichever job
// it belongs to.
constexpr std::string_view kDropPartialOfAsset =
    "DELETE FROM findings WHERE json_extract(data,'$.partialCoverage')=1 AND EXISTS(SELECT 1 FROM "
    "json_each(findings.data,'$.assetIds') WHERE value=?1)";
constexpr std::string_view kDropAllPartial = "DELETE FROM findings WHERE json_extract(data,'$.partialCoverage')=1";

// The columns lifted out of a member record.
struct Lifted {
    // An empty field is stored as NULL. For provider that also decides indexing: photo_order
    // covers only rows whose provider is not NULL.
    std::optional<double> capture;
    std::optional<std::string> provider;
    std::optional<std::int64_t> revision;
    std::optional<std::string> bundle;
};

// The result points into the object passed in, so it is valid only while that object lives
// unchanged. A value that isn't an object gives null instead of throwing, which lets callers
// descend through untrusted shapes step by step.
const json* member_at(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Unsigned is tested first because the library's is_number_integer also holds for unsigned values.
// A float 2.0 or a text "2" doesn't match.
bool is_integer_two(const json* v) {
    if (!v) return false;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 2;
    if (v->is_number_integer()) return v->get<std::int64_t>() == 2;
    return false;
}

// Never fails on a malformed member: a field of the wrong type or range is just left empty, while
// the full record is still stored in data.
Lifted lift(const json& member, bool similarity_evidence) {
    Lifted out;
    if (const json* t = member_at(member, "creationTime"); t && t->is_number()) {
        const double d = t->get<double>();
        if (std::isfinite(d)) out.capture = d;
    }
    // Without this flag provider and revision stay empty, and the upsert then clears whatever an
    // earlier staging had put there.
    if (similarity_evidence) {
        const json* print = nullptr;
        if (const json* signals = member_at(member, "signals")) print = member_at(*signals, "featurePrint");
        if (print) {
            if (const json* p = member_at(*print, "provider"); p && p->is_string())
                out.provider = p->get<std::string>();
            const json* value = member_at(*print, "value");
            if (const json* r = value ? member_at(*value, "revision") : nullptr) {
                if (r->is_number_unsigned()) {
                    const auto u = r->get<std::uint64_t>();
                    // The column holds signed 64-bit integers: 9223372036854775807 is kept, while
                    // one more would wrap to a negative number in the cast and is left out.
                    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                        out.revision = static_cast<std::int64_t>(u);
                } else if (r->is_number_integer()) {
                    const auto i = r->get<std::int64_t>();
                    if (i >= 0) out.revision = i;
                }
            }
        }
    }
    // A bundle counts only with a text digest, a completeness flag that is literally true, and a
    // mediaType other than the integer 2. A missing mediaType passes, since is_integer_two is
    // false for null.
    const json* digest = member_at(member, "bundleDigest");
    const json* complete = member_at(member, "bundleComplete");
    if (digest && digest->is_string() && complete && complete->is_boolean() && complete->get<bool>() &&
        !is_integer_two(member_at(member, "mediaType"))) {
        auto text = digest->get<std::string>();
        // The text becomes part of a progress key and of a finding id, so only a string accepted
        // as a hex digest gets that far.
        if (ov_base::is_hex_digest(text)) out.bundle = std::move(text);
    }
    return out;
}

json copy_or_null(const json& member, const char* key) {
    const json* v = member_at(member, key);
    return v ? *v : json(nullptr);
}

// The result has the same four keys for every member, with null for what is absent. A member
// holding only mediaType 1 gives null appearance and creationTime, mediaType 1, and signals with a
// null featurePrint. Other signals are dropped, and the similarity flag plays no part here.
json similarity_evidence_of(const json& member) {
    json print = nullptr;
    if (const json* signals = member_at(member, "signals"))
        if (const json* p = member_at(*signals, "featurePrint")) print = *p;
    json out = json::object();
    out["appearance"] = copy_or_null(member, "appearance");
    out["creationTime"] = copy_or_null(member, "creationTime");
    out["mediaType"] = copy_or_null(member, "mediaType");
    out["signals"] = json::object({{"featurePrint", std::move(print)}});
    return out;
}

template <class T>
Result<void> bind_optional(sql::Statement& st, int index, const std::optional<T>& v) {
    if (!v) return st.bind_null(index);
    // Resolved at compile time: doubles need the separate real-number binding, the other types use
    // the statement's own bind.
    if constexpr (std::is_same_v<T, double>) {
        return photo::bind_real(st, index, *v);
    } else {
        return st.bind(index, *v);
    }
}

Result<void> run_keyed(Store::Impl& s, std::string_view query, std::string_view a, std::string_view b) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, a); !r) return r;
    if (auto r = st->bind(2, b); !r) return r;
    return st->run();
}

// Binds its last argument to ?1, whatever that stands for: invalidate passes an asset id here, not
// a job id.
Result<void> run_with_job(Store::Impl& s, std::string_view query, std::string_view job_id) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    return st->run();
}

Result<void> run_once(Store::Impl& s, std::string_view query) {
    auto st = sql::prepare(s.db, query);
    if (!st) return std::unexpected(st.error());
    return st->run();
}

Result<void> adjust_progress(Store::Impl& s, std::string_view job_id, std::string_view key, std::int32_t delta) {
    auto st = s.cached(kAdjustProgress);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, key); !r) return r;
    if (auto r = st->bind(3, static_cast<std::int64_t>(delta)); !r) return r;
    return st->run();
}

// The defaults also describe a member not staged yet, so a first staging is handled as a change
// from no bundle and no quality mark.
struct PreviousState {
    std::optional<std::string> bundle;
    bool quality = false;
};

Result<PreviousState> previous_state(Store::Impl& s, std::string_view job_id, std::string_view asset_id) {
    auto st = s.cached(kPreviousState);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, asset_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    PreviousState out;
    if (!*row) return out;
    if (!st->is_null(0)) {
        auto b = st->text(0);
        if (!b) return std::unexpected(b.error());
        // Copied into its own string because the result outlives the statement the text was read
        // from.
        out.bundle = std::string(*b);
    }
    auto q = st->integer(1);
    if (!q) return std::unexpected(q.error());
    out.quality = *q == 1;
    return out;
}

// Everything put_photo_member writes; runs inside its savepoint.
Result<void> stage(Store::Impl& s, std::string_view job_id, std::string_view asset_id, const json& member,
                   const std::string& member_text, const std::string& review_text, const Lifted& lifted, bool quality,
                   const PreviousState& prev) {
    // Built before the first write, so a failure here leaves nothing to undo.
    auto evidence = canonical(similarity_evidence_of(member));
    if (!evidence) return std::unexpected(evidence.error());

    auto st = s.cached(kUpsertMember);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, asset_id); !r) return r;
    if (auto r = st->bind(3, member_text); !r) return r;
    if (auto r = bind_optional(*st, 4, lifted.capture); !r) return r;
    if (auto r = bind_optional(*st, 5, lifted.provider); !r) return r;
    if (auto r = bind_optional(*st, 6, lifted.revision); !r) return r;
    if (auto r = bind_optional(*st, 7, lifted.bundle); !r) return r;
    if (auto r = st->bind(8, std::int64_t{quality ? 1 : 0}); !r) return r;
    if (auto r = st->bind(9, *evidence); !r) return r;
    if (auto r = st->bind(10, review_text); !r) return r;
    if (auto r = st->run(); !r) return r;

    // Counters move only by the difference. Going from bundle A to B takes 1 from exact:A, deletes
    // finding partial-exact-A and adds 1 to exact:B; staging the same bundle again, or none twice,
    // changes nothing. Counting without this comparison would count a restaged member twice.
    if (prev.bundle != lifted.bundle) {
        if (prev.bundle) {
            if (auto r = adjust_progress(s, job_id, "exact:" + *prev.bundle, -1); !r) return r;
            if (auto r = run_keyed(s, kDeleteFinding, job_id, "partial-exact-" + *prev.bundle); !r) return r;
        }
        if (lifted.bundle) {
            if (auto r = adjust_progress(s, job_id, "exact:" + *lifted.bundle, +1); !r) return r;
        }
    }
    if (quality != prev.quality) {
        if (auto r = adjust_progress(s, job_id, "quality", quality ? +1 : -1); !r) return r;
        // Only losing the quality mark removes the provisional finding; gaining it just raises the
        // count.
        if (!quality) {
            if (auto r = run_with_job(s, kDeleteQualityFinding, job_id); !r) return r;
        }
    }
    return {};
}

// The query must select one JSON text column and take job as ?1 and asset as ?2. No row gives an
// empty optional, whereas stored text that doesn't parse is an error.
Result<std::optional<json>> stored_json(Store::Impl& s, std::string_view query, std::string_view job_id,
                                        std::string_view asset_id) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, asset_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<json>{};
    auto text = st->text(0);
    if (!text) return std::unexpected(text.error());
    auto value = photo::parse_stored(*text);
    if (!value) return std::unexpected(value.error());
    return std::optional<json>{std::move(*value)};
}

Result<void> invalidate(Store::Impl& s, std::optional<std::string_view> asset_id) {
    // Creates the tables first, so that invalidating a database where staging never ran doesn't
    // fail on missing tables.
    if (auto r = sql::exec(s.db, photo::kStagingSchema); !r) return r;
    for (std::size_t i = 0; i < std::size(kInvalidateAsset); ++i) {
        auto r = asset_id ? run_with_job(s, kInvalidateAsset[i], *asset_id) : run_once(s, kInvalidateAll[i]);
        if (!r) return r;
    }
    // Recounts every job even when one asset was named, because that asset may have been staged in
    // several jobs.
    for (auto query : kRecountProgress) {
        if (auto r = run_once(s, query); !r) return r;
    }
    return asset_id ? run_with_job(s, kDropPartialOfAsset, *asset_id) : run_once(s, kDropAllPartial);
}

Result<void> clear(Store::Impl& s, std::string_view job_id) {
    if (auto r = sql::exec(s.db, photo::kStagingSchema); !r) return r;
    for (auto query : kClearJob) {
        if (auto r = run_with_job(s, query, job_id); !r) return r;
    }
    return {};
}

}  // namespace

// Each statement of the schema is IF NOT EXISTS, so repeated calls change nothing.
// put_photo_member doesn't create the tables itself; they must exist before it is called.
Result<void> Store::initialize_photo_staging() const { return sql::exec(impl_->db, photo::kStagingSchema); }

// Clearing and invalidation each run many statements: a savepoint keeps a
// failure halfway from leaving counters or provisional findings that no longer
// match the members.
Result<void> Store::clear_photo_staging(std::string_view job_id) const {
    auto sp = sql::Savepoint::begin(impl_->db, "photo_clear");
    if (!sp) return std::unexpected(sp.error());
    // Returning early leaves the savepoint unreleased, which undoes the deletes already made.
    if (auto r = clear(*impl_, job_id); !r) return r;
    return sp->release();
}

// No asset id means everything: all staged members of all jobs, their counters and every
// provisional finding.
Result<void> Store::invalidate_photo_staging(std::optional<std::string_view> asset_id) const {
    auto sp = sql::Savepoint::begin(impl_->db, "photo_invalidate");
    if (!sp) return std::unexpected(sp.error());
    if (auto r = invalidate(*impl_, asset_id); !r) return r;
    return sp->release();
}

Result<void> Store::clear_partial_photo_findings(std::string_view job_id) const {
    return run_with_job(*impl_, kClearPartial, job_id);
}

// Serialization, size checks and the read of the old state come before the savepoint, so a refused
// member costs no write. The quality flag is stored as given, not derived from the member; the
// canonical texts measured here are the ones stored.
Result<void> Store::put_photo_member(std::string_view job_id, std::string_view asset_id, const nlohmann::json& member,
                                     const nlohmann::json& review, bool similarity_evidence,
                                     bool quality_evidence) const {
    auto member_text = canonical(member);
    if (!member_text) return std::unexpected(member_text.error());
    auto review_text = canonical(review);
    if (!review_text) return std::unexpected(review_text.error());
    if (review_text->size() > kMaxReviewBytes)
        return std::unexpected(StoreError::invalid("Photo review proof exceeds per-member transport budget"));
    if (member_text->size() > kMaxMemberBytes)
        return std::unexpected(StoreError::invalid("Photo evidence exceeds per-asset staging budget"));

    const Lifted lifted = lift(member, similarity_evidence);
    auto prev = previous_state(*impl_, job_id, asset_id);
    if (!prev) return std::unexpected(prev.error());

    auto sp = sql::Savepoint::begin(impl_->db, "photo_stage");
    if (!sp) return std::unexpected(sp.error());
    if (auto r = stage(*impl_, job_id, asset_id, member, *member_text, *review_text, lifted, quality_evidence, *prev);
        !r)
        return r;  // the savepoint rolls back: row, counters and findings as before
    return sp->release();
}

// Moves a counter directly, without touching a member row. The next invalidation rebuilds the
// counters from the members, so an adjustment that no member backs is lost then.
Result<void> Store::adjust_photo_progress(std::string_view job_id, std::string_view key, std::int32_t delta) const {
    return adjust_progress(*impl_, job_id, key, delta);
}

Result<std::optional<nlohmann::json>> Store::photo_member(std::string_view job_id, std::string_view asset_id) const {
    return stored_json(*impl_, kMemberData, job_id, asset_id);
}

Result<std::optional<nlohmann::json>> Store::photo_evidence(std::string_view job_id, std::string_view asset_id) const {
    return stored_json(*impl_, kMemberEvidence, job_id, asset_id);
}

Result<std::int64_t> Store::photo_member_count(std::string_view job_id) const {
    auto st = impl_->cached(kMemberCount);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // COUNT returns a row even for an unknown job, with the value 0, so this branch only guards
    // the read below.
    if (!*row) return std::unexpected(no_row());
    return st->integer(0);
}

// Repeating a call has no further effect: a second mark is ignored by the insert, and unmarking an
// asset that isn't in the set deletes nothing.
Result<void> Store::set_photo_utility(std::string_view job_id, std::string_view asset_id, bool utility) const {
    return run_keyed(*impl_, utility ? kMarkUtility : kUnmarkUtility, job_id, asset_id);
}

}  // namespace ov_store
