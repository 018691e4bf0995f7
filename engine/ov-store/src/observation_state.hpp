#pragma once
// The memory of an open observation batch.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"

namespace ov_store {

// (job id, finding id); ordered job first, then id byte-wise, so one job's
// findings form one range in id order.
struct FindingKey {
    std::string job_id;
    std::string id;
};
struct FindingKeyView {
    std::string_view job_id;
    std::string_view id;
};
struct FindingKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, std::string_view>(a.job_id, a.id) <
               std::pair<std::string_view, std::string_view>(b.job_id, b.id);
    }
};

struct PendingFinding {
    nlohmann::json value;
    std::string identity;     // canonical text of an object or array "identity", else empty
    bool actionable = false;  // text "path" and "action" "trash" or "tool"
};

// (job id, text, finding id)
using SideIndex = std::set<std::tuple<std::string, std::string, std::string>, std::less<>>;

struct ObservationState {
    // Jobs read inside the batch.
    std::map<std::string, Job, std::less<>> cached_jobs;
    // Answers of finding reads made inside the batch (none: known absent). A key
    // in pending_findings shadows its entry here, so a written value is kept once.
    std::map<FindingKey, std::optional<nlohmann::json>, FindingKeyLess> finding_view;
    // Saved findings known not to be actionable (or missing), from overlap
    // checks that never read them; a pending finding shadows its key here too.
    std::set<FindingKey, FindingKeyLess> passive_view;
    // Answers of checkpoint reads; shadowed the same way by pending_checkpoints.
    std::map<std::string, std::optional<Checkpoint>, std::less<>> checkpoint_view;
    // Written to their tables at commit, each key once with its last value.
    std::map<std::string, Checkpoint, std::less<>> pending_checkpoints;
    std::map<FindingKey, PendingFinding, FindingKeyLess> pending_findings;

    // Side indexes over pending_findings, so the per-event checks of an ingest
    // cost a lookup instead of a walk over every pending finding.
    SideIndex by_identity;  // (job, identity text, id)
    SideIndex actionable;   // (job, path, id) of actionable findings

    void put_finding(std::string_view job_id, std::string_view id, nlohmann::json value);
    void put_checkpoint(Checkpoint checkpoint);

    const PendingFinding* pending(std::string_view job_id, std::string_view id) const;
    // A pending finding of the job whose identity has this canonical text.
    bool pending_identity(std::string_view job_id, std::string_view identity_text) const;
    // A pending actionable finding of the job whose path p has lower <= p < upper.
    bool pending_actionable(std::string_view job_id, std::string_view lower, std::string_view upper) const;
};

}  // namespace ov_store
