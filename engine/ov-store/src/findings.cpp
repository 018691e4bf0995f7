/*
 * Reads, looks up and refreshes the findings stored for each job, and appends job events. While an
 * observation batch is open, the lookups of single findings consult its pending findings first,
 * then the rows it has already read, and only then the database, so a caller sees its own unsaved
 * writes. Rows read this way stay in finding_view, where an empty optional means the finding is
 * known to be absent; passive_view remembers ids the actionable query did not return. Queries on
 * actionable_findings come after a call to mirror_actionable_findings, which they depend on.
 */
#include <algorithm>
#include <map>

#include "finding_values.hpp"
#include "observation_state.hpp"
#include "ov_json/shallow.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "store_impl.hpp"

namespace ov_store {

namespace {

constexpr std::string_view kFindingById = "SELECT data FROM findings WHERE job_id=?1 AND id=?2";
constexpr std::string_view kFindingsOfJob = "SELECT id,data FROM findings WHERE job_id=?1 ORDER BY id";
// The identity member is compared as JSON text, so ?2 must be spelled exactly as json_extract
// returns it; has_finding_identity binds the canonical text.
constexpr std::string_view kFindingsByIdentity =
    "SELECT id FROM findings WHERE job_id=?1 AND json_extract(data,'$.identity')=?2";
// Both served by the connection's copy of the actionable findings: the
// passive rows are never read.
constexpr std::string_view kActionableBelow =
    "SELECT id FROM actionable_findings WHERE job_id=?1 AND path>=?2 AND path<?3";
constexpr std::string_view kActionableCount = "SELECT count(*) FROM actionable_findings WHERE job_id=?1";
// json_each unpacks one bound JSON array into rows, so a single cached statement serves a list of
// any length. Ids without a saved row simply yield nothing.
constexpr std::string_view kFindingsByIds =
    "SELECT id,data FROM findings WHERE job_id=?1 AND id IN (SELECT value FROM json_each(?2))";
// The match is on path, not on id, so a row may come back for a finding whose id the caller did
// not ask about.
constexpr std::string_view kActionableAt =
    "SELECT f.id,f.data FROM actionable_findings a JOIN main.findings f ON f.job_id=a.job_id AND f.id=a.id WHERE "
    "a.job_id=?1 AND a.path IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kUpdateFinding = "UPDATE findings SET data=?3 WHERE job_id=?1 AND id=?2";

// How a saved finding is read: whole, for the callers outside a batch, or
// with its nested values kept as their canonical text, for the batch's own
// reads, which look at a few top-level members and write the value back.
enum class Depth { Whole, Shallow };

// The byte limit is the length of the stored text itself, so it grows with the row. Text that does
// not parse becomes a serialization error rather than an absent finding.
Result<nlohmann::json> parse_finding(std::string_view text, Depth depth = Depth::Whole) {
    auto value = depth == Depth::Whole ? ov_json::parse_value(text, {.max_bytes = text.size()})
                                       : ov_json::parse_shallow(text, {.max_bytes = text.size()});
    if (!value) return std::unexpected(StoreError::serialization(value.error()));
    return std::move(*value);
}

// Steps a statement whose columns are a finding id and its data, handing on each row parsed.
template <class OnRow>
Result<void> finding_rows(sql::Statement& st, OnRow&& on_row, Depth depth = Depth::Whole) {
    // The first failure to read or parse a row ends the walk and becomes the result; rows already
    // handed to on_row are not taken back.
    return sql::each_row(st, [&](const sql::Statement& row) -> Result<void> {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto text = row.text(1);
        if (!text) return std::unexpected(text.error());
        auto value = parse_finding(*text, depth);
        if (!value) return std::unexpected(value.error());
        on_row(*id, std::move(*value));
        return {};
    });
}

// The saved row of a finding, ignoring any open batch.
Result<std::optional<nlohmann::json>> saved_finding(Store::Impl& s, std::string_view job_id,
                                                    std::string_view finding_id, Depth depth = Depth::Whole) {
    auto st = s.cached(kFindingById);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, finding_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a success with an empty optional, which keeps "not there" apart from a failed
    // read.
    if (!*row) return std::optional<nlohmann::json>();
    auto text = st->text(0);
    if (!text) return std::unexpected(text.error());
    auto value = parse_finding(*text, depth);
    if (!value) return std::unexpected(value.error());
    return std::optional<nlohmann::json>(std::move(*value));
}

// Runs a query whose first column is a finding id; true at the first id that
// `skip` does not pass over.
template <class Skip>
Result<bool> any_row(Store::Impl& s, std::string_view query, std::initializer_list<std::string_view> params,
                     Skip skip) {
    auto st = s.cached(query);
    if (!st) return std::unexpected(st.error());
    int index = 1;
    // Parameters are bound in list order from ?1 on, so the caller's list must follow the
    // numbering in the query.
    for (std::string_view p : params)
        if (auto r = st->bind(index++, p); !r) return std::unexpected(r.error());
    bool found = false;
    auto walked = sql::each_row(*st, [&](const sql::Statement& row) -> Result<bool> {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        // The walk continues only while this returns true. It has to stop at the first accepted
        // id, because found is assigned anew for each row and a later skipped one would reset it.
        found = !skip(*id);
        return !found;
    });
    if (!walked) return std::unexpected(walked.error());
    return found;
}

}  // namespace

// Deep equality in which a null pointer counts as JSON null. It is stricter about numbers than
// nlohmann's own ==: an integer never equals a float, at any depth, since arrays and objects
// recurse through here.
bool same_value(const nlohmann::json* a, const nlohmann::json* b) {
    static const nlohmann::json null_value;
    const nlohmann::json& x = a ? *a : null_value;
    const nlohmann::json& y = b ? *b : null_value;
    // is_number_integer holds for signed and unsigned storage alike, so 1 against 1.0 has one side
    // true and one false and is refused below, though == would accept it.
    const bool x_int = x.is_number_integer(), y_int = y.is_number_integer();
    if (x_int || y_int) {
        if (!x_int || !y_int) return false;
        if (x.is_number_unsigned() == y.is_number_unsigned()) return x == y;
        // one signed, one unsigned: equal only when both are the same non-negative count
        const nlohmann::json& sgn = x.is_number_unsigned() ? y : x;
        const nlohmann::json& uns = x.is_number_unsigned() ? x : y;
        // The sign is checked before the cast. With -1 and 18446744073709551615, v is -1 and the
        // answer is false, while the bare cast would make them equal. With a signed 5 and an
        // unsigned 5 the answer is true.
        const auto v = sgn.get<std::int64_t>();
        return v >= 0 && static_cast<std::uint64_t>(v) == uns.get<std::uint64_t>();
    }
    if (x.type() != y.type()) return false;
    if (x.is_array()) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_value(&x[i], &y[i])) return false;
        return true;
    }
    if (x.is_object()) {
        // Equal sizes are needed by the loop as well: it tests only x's end, so jt stays in range
        // because y has as many members.
        if (x.size() != y.size()) return false;
        for (auto it = x.begin(), jt = y.begin(); it != x.end(); ++it, ++jt)  // both sorted by key
            if (it.key() != jt.key() || !same_value(&*it, &*jt)) return false;
        return true;
    }
    // What is left here are two values of the same type that are neither integers nor containers.
    return x == y;
}

// Returns a copy, with an empty optional for a finding that does not exist. Without a batch, each
// call reads the row again.
Result<std::optional<nlohmann::json>> Store::finding(std::string_view job_id, std::string_view finding_id) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (batch) {
        // Pending comes before the view because the view may still hold the saved row that the
        // pending value is going to replace.
        if (const PendingFinding* p = batch->pending(job_id, finding_id))
            return std::optional<nlohmann::json>(p->value);
        if (auto it = batch->finding_view.find(FindingKeyView{job_id, finding_id}); it != batch->finding_view.end())
            return it->second;
    }
    auto answer = saved_finding(s, job_id, finding_id);
    if (!answer) return answer;
    // An empty answer is stored too, so asking again for an absent id within the batch costs no
    // query.
    if (batch) batch->finding_view.insert_or_assign(FindingKey{std::string(job_id), std::string(finding_id)}, *answer);
    return answer;
}

// Hands out a pointer into the batch's own storage instead of a copy, null when the finding is
// absent. That is why an open batch is required: without one nothing would own the value after the
// return. A row it has to read itself is parsed shallowly, so its nested members arrive as text.
Result<const nlohmann::json*> Store::peek_finding(std::string_view job_id, std::string_view finding_id) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (!batch) return std::unexpected(StoreError::invalid("no observation batch open"));
    if (const PendingFinding* p = batch->pending(job_id, finding_id)) return &p->value;
    auto it = batch->finding_view.find(FindingKeyView{job_id, finding_id});
    if (it == batch->finding_view.end()) {
        auto answer = saved_finding(s, job_id, finding_id, Depth::Shallow);
        if (!answer) return std::unexpected(answer.error());
        it = batch->finding_view.emplace(FindingKey{std::string(job_id), std::string(finding_id)}, std::move(*answer))
                 .first;
    }
    return it->second ? &*it->second : nullptr;
}

// Fills finding_view for many ids with one query, so that later peek_finding calls for them need
// no query of their own. Ids that are already pending or in the view are left out.
Result<void> Store::prefetch_findings(std::string_view job_id, const std::vector<std::string>& ids) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (!batch) return std::unexpected(StoreError::invalid("no observation batch open"));
    std::vector<std::string_view> unknown;
    std::string list = "[";
    for (const auto& id : ids) {
        if (batch->pending(job_id, id) || batch->finding_view.contains(FindingKeyView{job_id, id})) continue;
        // The comma depends on the ids listed so far, not on the loop position. With ids a, b, c
        // and a already known, the list becomes ["b","c"].
        if (unknown.size() > 0) list.push_back(',');
        if (!ov_json::append_quoted(list, id)) return std::unexpected(StoreError::invalid("finding id is not UTF-8"));
        // Holds a view into the caller's ids, which outlive this call. An id given twice is listed
        // twice, which changes neither the IN match nor the entries added at the end.
        unknown.push_back(id);
    }
    list.push_back(']');
    if (unknown.empty()) return {};
    auto st = s.cached(kFindingsByIds);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return r;
    if (auto r = st->bind(2, list); !r) return r;
    if (auto r = finding_rows(*st,
                              [&](std::string_view id, nlohmann::json value) {
                                  batch->finding_view.insert_or_assign(FindingKey{std::string(job_id), std::string(id)},
                                                                       std::move(value));
                              },
                              Depth::Shallow);
        !r)
        return r;
    // the rest are known to be absent
    for (std::string_view id : unknown)
        batch->finding_view.try_emplace(FindingKey{std::string(job_id), std::string(id)}, std::nullopt);
    return {};
}

// The answer runs parallel to `at`, whose pairs are finding id and path: slot i belongs to pair i,
// and null means nothing was found for it. A finding already pending or in finding_view is
// returned whether or not it is actionable; only the rest go through the actionable query.
Result<std::vector<const nlohmann::json*>> Store::peek_actionable_findings(
    std::string_view job_id, const std::vector<std::pair<std::string, std::string>>& at) const {
    auto& s = *impl_;
    ObservationState* batch = open_batch(s);
    if (!batch) return std::unexpected(StoreError::invalid("no observation batch open"));
    std::vector<const nlohmann::json*> out(at.size(), nullptr);
    // Keeps positions rather than ids, so the answers can be put into the right slots after the
    // query.
    std::vector<std::size_t> unknown;
    std::string list = "[";
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto& [id, path] = at[i];
        if (const PendingFinding* p = batch->pending(job_id, id)) {
            out[i] = &p->value;
        } else if (auto it = batch->finding_view.find(FindingKeyView{job_id, id}); it != batch->finding_view.end()) {
            // An entry that exists but is empty means known to be absent, so the slot is null and
            // no query is needed.
            out[i] = it->second ? &*it->second : nullptr;
        } else if (!batch->passive_view.contains(FindingKeyView{job_id, id})) {
            // An id found in passive_view never gets here: its slot keeps the null it started
            // with.
            if (!unknown.empty()) list.push_back(',');
            if (!ov_json::append_quoted(list, path)) return std::unexpected(StoreError::invalid("finding path is not UTF-8"));
            unknown.push_back(i);
        }
    }
    list.push_back(']');
    if (unknown.empty()) return out;
    // Done only once something is unknown, and before the query, which reads the mirrored table.
    if (auto r = mirror_actionable_findings(s, job_id); !r) return std::unexpected(r.error());
    auto st = s.cached(kActionableAt);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, list); !r) return std::unexpected(r.error());
    if (auto r = finding_rows(*st,
                              [&](std::string_view id, nlohmann::json value) {
                                  // try_emplace leaves an existing entry alone. The path match can
                                  // return a finding already in the view, and `out` may point at
                                  // that very value. For the same reason finding_view has to keep
                                  // its entries in place while it grows.
                                  batch->finding_view.try_emplace(FindingKey{std::string(job_id), std::string(id)},
                                                                  std::move(value));
                              },
                              Depth::Shallow);
        !r)
        return std::unexpected(r.error());
    for (std::size_t i : unknown) {
        const std::string& id = at[i].first;
        // The lookup goes by id again because rows arrive in no set order and may belong to other
        // ids. An id still missing is noted as passive, so the next call for it in this batch asks
        // nothing.
        if (auto it = batch->finding_view.find(FindingKeyView{job_id, id}); it != batch->finding_view.end())
            out[i] = it->second ? &*it->second : nullptr;
        else
            batch->passive_view.emplace(FindingKey{std::string(job_id), id});
    }
    return out;
}

// Merges saved and pending findings through a map keyed by id, which sorts the answer and lets a
// pending value replace the saved one instead of appearing beside it.
Result<std::vector<nlohmann::json>> Store::findings(std::string_view job_id) const {
    auto& s = *impl_;
    std::map<std::string, nlohmann::json, std::less<>> by_id;
    {
        auto st = s.cached(kFindingsOfJob);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
        if (auto r = finding_rows(*st,
                                  [&](std::string_view id, nlohmann::json value) {
                                      by_id.insert_or_assign(std::string(id), std::move(value));
                                  });
            !r)
            return std::unexpected(r.error());
    }
    if (ObservationState* batch = open_batch(s)) {
        // An empty id sorts before any other, so lower_bound lands on the job's first pending
        // finding, and the loop ends at the first key of another job.
        for (auto it = batch->pending_findings.lower_bound(FindingKeyView{job_id, {}});
             it != batch->pending_findings.end() && it->first.job_id == job_id; ++it)
            by_id.insert_or_assign(it->first.id, it->second.value);
    }
    std::vector<nlohmann::json> out;
    out.reserve(by_id.size());
    for (auto& [id, value] : by_id) out.push_back(std::move(value));
    return out;
}

// Visits findings in id order until visit returns false. Without a batch they are parsed one row
// at a time, so an early stop saves reading the rest; with a batch the merged list has to be built
// first.
Result<void> Store::each_finding(std::string_view job_id,
                                const std::function<bool(const nlohmann::json&)>& visit) const {
    auto& s = *impl_;
    if (open_batch(s)) {
        auto all = findings(job_id);
        if (!all) return std::unexpected(all.error());
        for (const nlohmann::json& f : *all)
            if (!visit(f)) break;
        return {};
    }
    auto st = s.cached(kFindingsOfJob);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    return sql::each_row(*st, [&](const sql::Statement& row) -> Result<bool> {
        auto text = row.text(1);
        if (!text) return std::unexpected(text.error());
        auto value = parse_finding(*text);
        if (!value) return std::unexpected(value.error());
        return visit(*value);
    });
}

// The filter has two forms: hidden() over the merged list when a batch is open, and
// kVisibleFindings in SQL otherwise. The two must agree on what is hidden, or the answer would
// depend on whether a batch is open.
Result<std::vector<nlohmann::json>> Store::visible_findings(std::string_view job_id) const {
    auto& s = *impl_;
    if (open_batch(s)) {
        auto all = findings(job_id);
        if (!all) return all;
        std::erase_if(*all, [](const nlohmann::json& f) { return hidden(f); });
        return all;
    }
    auto st = s.cached(kVisibleFindings);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    return sql::collect_rows<nlohmann::json>(*st, [](const sql::Statement& row) -> Result<nlohmann::json> {
        auto text = row.text(0);
        if (!text) return std::unexpected(text.error());
        return parse_finding(*text);
    });
}

Result<bool> Store::has_finding_identity(std::string_view job_id, const nlohmann::json& identity) const {
    auto& s = *impl_;
    // SQLite hands back an object or array member as its JSON text, and a scalar
    // as a bare SQL value that a JSON text never equals; only containers match,
    // on both paths alike.
    if (!ov_json::is_object_value(identity) && !ov_json::is_array_value(identity)) return false;
    // Both comparisons below are between texts, so the identity is put into canonical form once
    // and used for each.
    auto text = canonical(identity);
    if (!text) return std::unexpected(text.error());
    ObservationState* batch = open_batch(s);
    if (batch && batch->pending_identity(job_id, *text)) return true;
    // A saved row whose finding is also pending is passed over: its stored identity is about to be
    // replaced, and the pending one was already compared above.
    return any_row(s, kFindingsByIdentity, {job_id, *text},
                   [&](std::string_view id) { return batch && batch->pending(job_id, id); });
}

Result<bool> Store::has_actionable_descendant(std::string_view job_id, std::string_view path) const {
    auto& s = *impl_;
    std::string_view base = path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // "0" follows "/": [base/, base0) holds exactly the texts below base/
    const std::string lower = std::string(base) + "/";
    // For "/data/" the base is "/data" and the range runs from "/data/" up to but not including
    // "/data0". "/data/x" falls inside; "/data" and "/data-old" sort below it and "/database"
    // above. For "/" the base is empty, and the range takes every text starting with a slash.
    const std::string upper = std::string(base) + "0";
    ObservationState* batch = open_batch(s);
    // A hit among the pending findings answers at once and spares the mirroring.
    if (batch && batch->pending_actionable(job_id, lower, upper)) return true;
    if (auto r = mirror_actionable_findings(s, job_id); !r) return std::unexpected(r.error());
    // Rows with a pending version are skipped, since that version was judged just above and may no
    // longer be actionable or in the range.
    return any_row(s, kActionableBelow, {job_id, lower, upper},
                   [&](std::string_view id) { return batch && batch->pending(job_id, id); });
}

// Counts rows of the mirrored table only; the batch's pending findings are not looked at here.
Result<std::uint64_t> Store::actionable_finding_count(std::string_view job_id) const {
    auto& s = *impl_;
    if (auto r = mirror_actionable_findings(s, job_id); !r) return std::unexpected(r.error());
    auto st = s.cached(kActionableCount);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, job_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    auto n = st->integer(0);
    if (!n) return std::unexpected(n.error());
    // Clamped at zero before the cast, as a negative number would turn into a huge unsigned count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

// Replaces the data of an existing finding and appends a findingRefreshed event in the same
// transaction. The refresh may change anything except the id and the path.
Result<void> Store::update_saved_finding(std::string_view job_id, std::string_view finding_id,
                                         const nlohmann::json& value) const {
    auto& s = *impl_;
    // Called only for its error, so an unknown job is reported as such before the finding is
    // looked up.
    if (auto j = job(job_id); !j) return std::unexpected(j.error());
    auto saved = finding(job_id, finding_id);
    if (!saved) return std::unexpected(saved.error());
    if (!*saved) return std::unexpected(StoreError::not_found(std::string(finding_id)));
    // The id is checked in the new value and in the saved one, because the row is addressed by
    // finding_id and not by what the JSON says. same_value lets a null pointer equal JSON null, so
    // the path test needs no null checks of its own.
    if (!member_is_text(value, "id", finding_id) || !member_is_text(**saved, "id", finding_id) ||
        !same_value(member(value, "path"), member(**saved, "path")))
        return std::unexpected(StoreError::invalid("finding refresh changed its target"));
    // Both texts are produced before the transaction begins, so a value that cannot be serialized
    // fails without any write.
    auto text = canonical(value);
    if (!text) return std::unexpected(text.error());
    nlohmann::json event = {{"findingId", finding_id}, {"type", "findingRefreshed"}};
    auto event_text = canonical(event);
    if (!event_text) return std::unexpected(event_text.error());

    // Leaving early from either write skips the commit, so the row and its event are kept together
    // or not at all.
    auto tx = sql::Transaction::begin(s.db);
    if (!tx) return std::unexpected(tx.error());
    {
        auto st = s.cached(kUpdateFinding);
        if (!st) return std::unexpected(st.error());
        if (auto r = run_texts(*st, {job_id, finding_id, *text}); !r) return r;
    }
    {
        auto st = s.cached(kInsertEvent);
        if (!st) return std::unexpected(st.error());
        if (auto r = run_texts(*st, {job_id, *event_text}); !r) return r;
    }
    return tx->commit();
}

// Needs no transaction of its own, as a single INSERT is atomic. The job is looked up first, so no
// event is added for an unknown one.
Result<void> Store::record_job_event(std::string_view job_id, const nlohmann::json& event) const {
    auto& s = *impl_;
    if (auto j = job(job_id); !j) return std::unexpected(j.error());
    auto text = canonical(event);
    if (!text) return std::unexpected(text.error());
    auto st = s.cached(kInsertEvent);
    if (!st) return std::unexpected(st.error());
    return run_texts(*st, {job_id, *text});
}

}  // namespace ov_store
