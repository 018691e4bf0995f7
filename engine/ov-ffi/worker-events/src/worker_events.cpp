/*
 * Turns the events of a scan worker into writes to one job's findings, digest records and
 * checkpoint. BatchIngest::ingest checks an event, dispatches on its type and collects finding
 * writes in an Updates vector, which goes to the store together with the event in one record_batch
 * call; digest records are put into the store directly. A file event must come before the snapshot
 * or duplicate group of the same path, because those compare their identity with the stored
 * finding. A new finding holds back trash and tool actions until a snapshot supplies its size, and
 * ensure_nonoverlap then settles conflicts between containers and contents.
 */
#include "ov_ffi/worker_events.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

#include <blake3.h>
#include <nlohmann/json.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/utf8.hpp"
#include "ov_core/policy.hpp"
#include "ov_scan/event_reader.hpp"
#include "ov_json/shallow.hpp"
#include "ov_json/tree.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::worker_events {

using nlohmann::json;
namespace pe = policy_environment;
namespace paths = ov_base::paths;
namespace models = ov_core::models;

namespace {

constexpr std::string_view kOutside = "Worker event is outside approved roots";
constexpr std::string_view kOverlapReason = "Choose individual contents; this container overlaps actionable items.";

// These spellings are stored in the findings, and `actionable` and the root summary check compare
// against them as text, so changing one here means changing it there. A value outside the
// enumerators falls through to the text that offers nothing.
std::string_view action_text(models::Action a) {
    switch (a) {
        case models::Action::none: return "none";
        case models::Action::guide: return "guide";
        case models::Action::trash: return "trash";
        case models::Action::tool: return "tool";
        case models::Action::photoDelete: return "photoDelete";
    }
    return "none";
}

std::string_view tier_text(models::Tier t) {
    switch (t) {
        case models::Tier::recommended: return "recommended";
        case models::Tier::review: return "review";
        case models::Tier::protected_: return "protected";
        case models::Tier::unreadable: return "unreadable";
    }
    return "review";
}

std::string title_of(std::string_view path) { return ov_base::lossy_utf8(paths::last_component(path)); }

// Kept as its canonical text: findings only carry it, compare it as text and
// write it back, so a tree of ten members would be built only to be written.
json identity_value(const ov_scan::FileIdentity& id) {
    // Each key passed to `member` carries its own punctuation: the first opens the object and the
    // others start with a comma. Nothing is escaped, which holds because the keys are fixed and
    // the values are numbers.
    std::string text;
    text.reserve(192);
    const auto member = [&](std::string_view key, auto value) {
        text += key;
        // A 64-bit integer needs at most 20 characters in decimal, sign included, so to_chars does
        // not run out of room and its error code is not looked at.
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    // the members in key order, as every stored text lists them
    member("{\"changeNanos\":", id.change_nanos);
    member(",\"changed\":", id.changed);
    member(",\"device\":", id.device);
    member(",\"flags\":", id.flags);
    member(",\"inode\":", id.inode);
    member(",\"links\":", id.links);
    member(",\"mode\":", id.mode);
    member(",\"modified\":", id.modified);
    member(",\"nanos\":", id.nanos);
    member(",\"size\":", id.size);
    text += '}';
    return ov_json::raw_value(text, ov_json::RawKind::Object, 1);
}

// Only the two actions that remove something count here. A finding whose action is missing or not
// a string is treated as offering nothing.
bool actionable(const json& finding) {
    auto it = finding.find("action");
    return it != finding.end() && it->is_string() && (*it == "trash" || *it == "tool");
}

// A missing key, a null or a value of another type reads as false, so findings that never had the
// flag need no special handling.
template <class T>
bool is_true(const json& v, std::string_view key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Roots are tried until one contains the path, so an empty list refuses everything. Because
// components are compared, /a/bc is not below the root /a/b. The event handlers call this before
// they look up or build a finding for a path.
Outcome<> approved(std::string_view path, const std::vector<std::string>& roots) {
    if (!ov_core::policy::valid_absolute_path(path)) return refuse(kOutside);
    for (const auto& root : roots)
        if (paths::under_or_at(path, root)) return {};
    return refuse(kOutside);
}

// The bytes are hashed exactly as given, with no normalisation, so "/a" and "/a/" get different
// ids. That is why summary_ids asks for both spellings of a root. The result is 5 characters of
// prefix and 64 hex digits.
std::string path_id(std::string_view path) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, path.data(), path.size());
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return "file-" + ov_base::to_hex(out);
}

namespace {

// Whether a folder at or above `folder` and inside an approved root is a
// regenerable cache location: the same answer for every entry of the folder.
bool in_regenerable_container(std::optional<std::string_view> folder, const std::vector<std::string>& roots,
                              std::string_view home) {
    // Climbs from the folder to the top of the path. Ancestors outside the approved roots are
    // passed over rather than ending the climb, so a cache location above a root does not count as
    // a container. No folder at all gives false.
    for (auto ancestor = folder; ancestor; ancestor = paths::lexical_parent(*ancestor)) {
        const bool in_roots =
            std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return paths::under_or_at(*ancestor, r); });
        if (in_roots && ov_core::policy::regenerable_location(*ancestor, home)) return true;
    }
    return false;
}

// Builds the first finding of a path. Protection, root status and containment are applied in that
// order, and each later step may replace the candidate action and reason chosen before it.
// `candidateAction` keeps what the item could offer, while `action` is what it offers now;
// snapshot_event later copies the first into the second.
json finding_of(const ov_scan::ScanFile& file, const std::vector<std::string>& roots, std::string_view home,
                std::string_view history, const pe::PolicyObservation& observation, bool folder_contained) {
    using models::Action;
    const std::string& path = file.path;
    const auto& policy = observation.policy;
    Action working_action = policy.action;
    models::Tier working_tier = policy.tier;

    const bool has_plan = observation.tool_plan.has_value();
    bool in_scope = false;
    if (has_plan) {
        const auto& root = observation.tool_plan->mutation_root;
        // A tool plan acts on its whole mutation root, so that root must lie within an approved
        // one. If only /c/x is approved and the plan changes /c, the item drops to guide and
        // review even though its own path is approved.
        if (ov_core::policy::valid_absolute_path(root))
            for (const auto& approved_root : roots)
                if (ov_core::policy::valid_absolute_path(approved_root) && paths::under_or_at(root, approved_root))
                    in_scope = true;
        if (!in_scope) {
            working_action = Action::guide;
            working_tier = models::Tier::review;
        }
    }

    std::vector<std::string> generated;
    bool inside_generated = false;
    if (const auto& proof = observation.generated_proof) {
        const auto& g = proof->git_rules;
        // All five facts are needed before the folder counts as generated. Its root is then passed
        // to the protection check, and entries strictly below it count as contained; the root
        // itself is excluded so that it can stay visible as the container.
        if (g.flutter_project && g.tracked_query_succeeded && g.no_tracked_files && g.ignored && g.tracked_lock_file) {
            generated.push_back(proof->root);
            inside_generated = paths::under_or_at(path, proof->root) && !paths::equal(path, proof->root);
        }
    }

    const auto type = ov_base::file_type(file.identity.mode);
    // Besides what the policy protects, this covers symbolic links, files whose content is not
    // held locally, and special files such as sockets. More than one link matters for regular
    // files only, since directories commonly have several links.
    const bool is_protected = ov_core::policy::is_protected_with_generated(path, home, history, generated) ||
                              type == ov_base::kSymbolicLink || file.identity.dataless() ||
                              (type == ov_base::kRegularFile && file.identity.links > 1) ||
                              (type != ov_base::kDirectory && type != ov_base::kRegularFile);

    Action candidate = is_protected ? Action::none : working_action;
    std::string reason;
    if (is_protected)
        reason = "Protected, unavailable or unsafe filesystem item.";
    else if (has_plan && !in_scope)
        reason =
            "This owning tool needs approval for its complete cache directory. Review the broader scope before "
            "cleanup.";
    else if (!has_plan && policy.regenerable)
        reason = "Regenerable cache; verify owners are closed before cleanup.";
    else if (!has_plan)
        reason = "Review this item before moving it to Trash.";
    else
        reason = "After confirmation, the owning tool clears this cache. This action cannot be restored.";

    // A root that is not itself a regenerable cache is never offered as a whole, so this overrides
    // the action and reason chosen above. A regenerable root keeps them.
    const bool is_root = std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return paths::equal(path, r); });
    if (is_root && !policy.regenerable) {
        candidate = Action::guide;
        reason = "Approved scan root is for analysis; choose individual contents.";
    }

    // Runs last so that it wins over every earlier choice: an entry inside a cache container is
    // handled through the container and is hidden from the list.
    const bool contained = inside_generated || folder_contained;
    const auto parent = paths::lexical_parent(path);
    bool visible;
    if (contained) {
        candidate = Action::guide;
        reason = "Included in a regenerable cache container; review the container.";
        visible = false;
    } else {
        // Keeps the list short. With the root /r, /r and /r/a are visible, while /r/a/b appears
        // only if the policy calls it regenerable. A hidden file can still become visible later
        // through duplicate_event.
        const bool parent_is_root =
            parent && std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return paths::equal(*parent, r); });
        visible = is_root || parent_is_root || policy.regenerable;
    }
    // Removal is not offered before the size is known: trash and tool wait as guide until
    // snapshot_event restores them. Other candidates pass through unchanged if the finding is
    // visible, and a hidden finding is at guide whatever its candidate.
    const Action offered =
        (candidate == Action::trash || candidate == Action::tool || !visible) ? Action::guide : candidate;

    // A proof or plan that cannot be converted stays null; the finding is still produced.
    json proof = nullptr;
    if (observation.generated_proof)
        if (auto v = ov_json::to_value(*observation.generated_proof)) proof = std::move(*v);
    json plan = nullptr;
    if (observation.tool_plan)
        if (auto v = ov_json::to_value(*observation.tool_plan)) plan = std::move(*v);

    json f = json::object();
    f["id"] = path_id(path);
    f["path"] = path;
    f["title"] = title_of(path);
    f["category"] = is_protected ? std::string("Protected") : policy.category;
    f["tier"] = is_protected ? "protected" : tier_text(working_tier);
    f["action"] = action_text(offered);
    f["candidateAction"] = action_text(candidate);
    f["reason"] = reason;
    // Zero is a placeholder until snapshot_event fills in the measured bytes and sets
    // `bytesKnown`; `logicalBytes` is the size from the file's metadata.
    f["bytes"] = 0;
    f["bytesKnown"] = false;
    f["logicalBytes"] = file.identity.size;
    // Later events are checked against this value: snapshots and duplicate members must match it,
    // and digest_event asks the store for a finding that carries the same identity text.
    f["identity"] = identity_value(file.identity);
    f["snapshot"] = nullptr;
    f["owner"] = observation.owner ? json(*observation.owner) : json(nullptr);
    f["generatedProof"] = std::move(proof);
    f["toolPlan"] = std::move(plan);
    f["visibleFinding"] = visible;
    f["analysisRoot"] = is_root && !policy.regenerable;
    f["recovery"] = has_plan ? "none" : "trash";
    f["requiresFreshValidation"] = true;
    return f;
}

// With no environment the item is classified by its location alone, so the observation has no
// owner, no generated proof and no tool plan. The public `ingest` takes this path.
pe::PolicyObservation observe(const ov_scan::ScanFile& file, std::string_view home,
                              pe::PolicyEnvironment* environment) {
    pe::PolicyObservation observation;
    if (environment)
        observation = environment->finding_policy(file.path, home);
    else
        observation.policy = ov_core::policy::classify_location(file.path, home, false, std::nullopt);
    return observation;
}

}  // namespace

// Works out the container answer for this one file. BatchIngest calls finding_of directly instead,
// so that it can reuse the answer for other entries of the same folder.
json base_finding_with_observation(const ov_scan::ScanFile& file, const std::vector<std::string>& roots,
                                   std::string_view home, std::string_view history,
                                   const pe::PolicyObservation& observation) {
    return finding_of(file, roots, home, history, observation,
                      in_regenerable_container(paths::lexical_parent(file.path), roots, home));
}

json base_finding(const ov_scan::ScanFile& file, const std::vector<std::string>& roots, std::string_view home,
                  std::string_view history, pe::PolicyEnvironment* environment) {
    return base_finding_with_observation(file, roots, home, history, observe(file, home, environment));
}

namespace {

// A finding of the open observation batch, without copying it.
std::expected<const json*, std::string> peek(const ov_store::Store& store, std::string_view job_id,
                                             std::string_view id) {
    // Success with a null pointer means that the job has no such finding. Callers therefore test
    // the outcome first and the pointer second.
    auto found = store.peek_finding(job_id, id);
    if (!found) return store_error(found.error());
    return *found;
}

// Finding ids of the root summaries that an entry directly in a root may hide.
std::vector<std::string> summary_ids(std::string_view path, const std::vector<std::string>& roots) {
    // Yields nothing unless the path is an immediate child of a root; deeper entries and the roots
    // themselves hide no summary.
    const auto parent = paths::lexical_parent(path);
    if (!parent) return {};
    auto root = std::find_if(roots.begin(), roots.end(), [&](const auto& r) { return paths::equal(*parent, r); });
    if (root == roots.end()) return {};
    // Ids depend on the exact text, so the root is rebuilt from its components and looked up with
    // and without a trailing slash. For the root "/data/" these are the ids of "/data" and
    // "/data/". The root "/" has no components and gives a single id.
    std::string rebuilt;
    for (auto part : paths::names(*root)) {
        rebuilt.push_back('/');
        rebuilt.append(part);
    }
    if (rebuilt.empty()) rebuilt = "/";
    std::vector<std::string> ids{path_id(rebuilt)};
    if (rebuilt != "/") ids.push_back(path_id(rebuilt + "/"));
    return ids;
}

}  // namespace

// Contents win over containers in both directions. If something actionable lies below, this
// finding itself is lowered to guide; otherwise every actionable ancestor is lowered through
// `updates`. The finding is changed in place but not added to `updates`, so the caller must add it
// afterwards. A finding that is not actionable returns at once, which means its action has to be
// set before the call.
Outcome<> ensure_nonoverlap(const ov_store::Store& store, std::string_view job_id, json& finding, Updates& updates) {
    if (!actionable(finding)) return {};
    auto path_it = finding.find("path");
    if (path_it == finding.end() || !path_it->is_string()) return refuse("Finding path missing");
    const std::string path = path_it->get<std::string>();
    auto below = store.has_actionable_descendant(job_id, path);
    if (!below) return store_error(below.error());
    if (*below) {
        finding["action"] = "guide";
        finding["reason"] = kOverlapReason;
        return {};
    }
    // Collects every ancestor up to the top of the path, with its id, so that one store call can
    // answer for all of them.
    std::vector<std::pair<std::string, std::string>> above;
    for (auto ancestor = paths::lexical_parent(path); ancestor; ancestor = paths::lexical_parent(*ancestor))
        above.emplace_back(path_id(*ancestor), std::string(*ancestor));
    auto found = store.peek_actionable_findings(job_id, above);
    if (!found) return store_error(found.error());
    // Results are matched to `above` by position, and a null entry is an ancestor without a
    // finding to change.
    for (std::size_t i = 0; i < above.size(); ++i) {
        const json* ancestor = (*found)[i];
        if (!ancestor || !actionable(*ancestor)) continue;
        // The stored finding is only borrowed and const, so the change is made on a copy.
        // `candidateAction` is left as it was.
        json changed = *ancestor;
        changed["action"] = "guide";
        changed["reason"] = kOverlapReason;
        updates.emplace_back(std::move(above[i].first), std::move(changed));
    }
    return {};
}

Outcome<> omit_covered_root_summary(const ov_store::Store& store, std::string_view job_id, std::string_view path,
                                  const std::vector<std::string>& roots, Updates& updates) {
    for (auto& id : summary_ids(path, roots)) {
        auto found = peek(store, job_id, id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) continue;
        const json& summary = **found;
        auto candidate = summary.find("candidateAction");
        // A summary that is already hidden fails the first test, so later children of the same
        // root cause no further writes. A root that is a regenerable cache has `analysisRoot`
        // false and stays visible beside its children.
        if (is_true<bool>(summary, "visibleFinding") && candidate != summary.end() && *candidate == "guide" &&
            is_true<bool>(summary, "analysisRoot")) {
            json hidden = summary;
            hidden["visibleFinding"] = false;
            updates.emplace_back(std::move(id), std::move(hidden));
        }
    }
    return {};
}

json skipped_finding(std::string_view path, std::string_view reason) {
    // Lowered so that the search ignores ASCII case: "iCloud item" and "Dataless file" both land
    // in the iCloud category, and any other reason is filed under Permissions.
    std::string lowered(reason);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool cloud = lowered.find("cloud") != std::string::npos || lowered.find("dataless") != std::string::npos;
    json f = json::object();
    f["id"] = path_id(path);
    f["path"] = path;
    f["title"] = title_of(path);
    f["category"] = cloud ? "iCloud" : "Permissions";
    f["tier"] = "unreadable";
    f["action"] = "none";
    f["candidateAction"] = "none";
    f["reason"] = reason;
    // Nothing could be measured, so the size stays unknown, and no identity is stored because the
    // event gives none.
    f["bytes"] = 0;
    f["bytesKnown"] = false;
    f["snapshot"] = nullptr;
    f["visibleFinding"] = true;
    f["sizeReclaimableLocally"] = false;
    f["requiresFreshValidation"] = true;
    return f;
}

namespace {

using ov_scan::EventData;
using Member = ov_scan::EventLine::Member;

// A finding without an identity, or one that is not an object, is read as null, which leaves the
// error text to the converter. The static null gives both branches something to refer to without a
// copy.
std::expected<ov_scan::FileIdentity, std::string> recorded_identity(const json& finding) {
    static const json kNull;
    auto it = finding.is_object() ? finding.find("identity") : finding.end();
    return ov_json::from_value<ov_scan::FileIdentity>(it == finding.end() ? kNull : *it);
}

// Joins seconds and nanoseconds into the single count that split_ns takes apart for the export: 5
// and 7 become 5000000007, and -1 with 999999999 becomes -1. Widening before the multiplication
// keeps large second counts from overflowing.
ov_store::DigestKey digest_key(const ov_scan::FileIdentity& id, std::string version) {
    constexpr __int128 kBillion = 1'000'000'000;
    return ov_store::DigestKey{
        .identity = {.device = id.device,
                     .inode = id.inode,
                     .mode = id.mode,
                     .links = id.links,
                     .size = id.size,
                     .modified_ns = static_cast<__int128>(id.modified) * kBillion + id.nanos,
                     .changed_ns = static_cast<__int128>(id.changed) * kBillion + id.change_nanos},
        .digest_version = std::move(version)};
}

// A record member of the line, or the reader's message for it.
Outcome<> readable(const ov_scan::EventLine& line, std::string_view key) {
    // Callers use this before touching the typed data, because an event may parse as a whole while
    // one of its members is absent or malformed.
    if (line.member(key) == Member::Read) return {};
    return std::unexpected(line.failure(key));
}

}  // namespace

// The event as read from its parsed value; never moved, since the reading
// may point into it.
struct BatchIngest::Line {
    std::expected<ov_scan::EventLine, std::string> read;
};

// The reading is filled in at its final heap address. Handing the unique_ptr from `prepared_` to
// `ingest` moves only the pointer, so anything that points into the reading stays valid. The event
// must outlive it as well.
std::unique_ptr<BatchIngest::Line> BatchIngest::read_line(const json& event) {
    auto line = std::make_unique<Line>();
    line->read = ov_scan::read_event_value(event);
    return line;
}

// Optional: `ingest` reads an event itself if it was not prepared. Events are recognised by their
// address, so the vector must stay alive and unchanged until its events are ingested. Readings
// left from an earlier call are dropped. Nothing is reported from here; an unreadable event keeps
// its error in its Line until its turn comes.
void BatchIngest::prepare(const std::vector<json>& events) {
    prepared_.clear();
    sources_.clear();
    next_ = 0;
    std::vector<std::string> ids;
    for (const json& event : events) {
        // `ingest` refuses a non-object before it looks at `next_`, so leaving it out here keeps
        // the positions of the remaining events aligned.
        if (!event.is_object()) continue;
        auto line = read_line(event);
        // The ids gathered below mirror what the handlers will look up: the file and its root
        // summaries, the snapshot's path, or each duplicate member. A handler that starts reading
        // other findings should have their ids added here too, or it gains nothing from the
        // prefetch.
        if (line->read && line->read->known_type) {
            const ov_scan::EventLine& read = *line->read;
            std::visit(
                [&](const auto& data) {
                    using V = std::remove_cvref_t<decltype(data)>;
                    if constexpr (std::is_same_v<V, EventData::File> || std::is_same_v<V, EventData::Directory>) {
                        if (read.member("file") != Member::Read) return;
                        ids.push_back(path_id(data.file.path));
                        for (auto& id : summary_ids(data.file.path, roots_)) ids.push_back(std::move(id));
                    } else if constexpr (std::is_same_v<V, EventData::Skipped>) {
                        // Only the summaries are fetched: skipped_event replaces the path's own
                        // finding without reading it.
                        if (read.member("path") != Member::Read) return;
                        for (auto& id : summary_ids(data.path, roots_)) ids.push_back(std::move(id));
                    } else if constexpr (std::is_same_v<V, EventData::Snapshot>) {
                        if (read.member("path") == Member::Read) ids.push_back(path_id(data.path));
                    } else if constexpr (std::is_same_v<V, EventData::DuplicateGroup>) {
                        if (read.member("members") != Member::Read) return;
                        for (const auto& m : data.members) ids.push_back(path_id(m.path));
                    }
                },
                read.data.value);
        }
        sources_.push_back(&event);
        prepared_.push_back(std::move(line));
    }
    // Only a shortcut: a read that fails here fails again, with its own text,
    // at the event that needs it.
    (void)store_.prefetch_findings(job_id_, ids);
}

// The store and the roots are held by reference and the strings as views, so the caller must keep
// all of them alive for as long as this object. The environment may be null.
BatchIngest::BatchIngest(const ov_store::Store& store, std::string_view job_id, const std::vector<std::string>& roots,
                         std::string_view home, std::string_view history, pe::PolicyEnvironment* environment)
    : store_(store), job_id_(job_id), roots_(roots), home_(home), history_(history), environment_(environment) {}

// Defined here because Line, and the json type behind `payload_`, are incomplete in the header,
// and unique_ptr needs the full types to delete them.
BatchIngest::~BatchIngest() = default;

// The first finding of a path is kept: a repeated event does not rebuild it, so sizes and
// duplicate marks already stored survive. The root's summary is still considered in either case.
Outcome<> BatchIngest::file_event(const ov_scan::ScanFile& file, Updates& updates) {
    OV_TRY(approved(file.path, roots_));
    std::string id = path_id(file.path);
    auto found = peek(store_, job_id_, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        // a folder's entries arrive together: its container answer serves them all
        const auto folder = paths::lexical_parent(file.path);
        // Holds one folder at a time, so it helps only while entries of the same folder follow
        // each other. The answer can be reused because the roots and the home folder do not change
        // during the batch.
        if (!folder_ || folder_->first != folder)
            folder_.emplace(folder, in_regenerable_container(folder, roots_, home_));
        updates.emplace_back(std::move(id), finding_of(file, roots_, home_, history_,
                                                       observe(file, home_, environment_), folder_->second));
    }
    return omit_covered_root_summary(store_, job_id_, file.path, roots_, updates);
}

// Unlike file_event this does not ask whether a finding exists; the new one takes its place. Only
// the path is required, and an unreadable reason falls back to a general text.
Outcome<> BatchIngest::skipped_event(const ov_scan::EventLine& line, Updates& updates) {
    OV_TRY(readable(line, "path"));
    const auto& skipped = std::get<EventData::Skipped>(line.data.value);
    const std::string& path = skipped.path;
    OV_TRY(approved(path, roots_));
    std::string id = path_id(path);
    OV_TRY(omit_covered_root_summary(store_, job_id_, path, roots_, updates));
    const std::string reason = line.member("reason") == Member::Read ? skipped.reason : "Coverage unavailable";
    updates.emplace_back(std::move(id), skipped_finding(path, reason));
    return {};
}

// Adds the measured size to a finding that a file event created earlier, and only now lets its
// candidate action become the offered one. Any mismatch refuses the event before a write is
// collected.
Outcome<> BatchIngest::snapshot_event(const ov_scan::EventLine& line, Updates& updates) {
    OV_TRY(readable(line, "path"));
    const auto& event = std::get<EventData::Snapshot>(line.data.value);
    OV_TRY(approved(event.path, roots_));
    OV_TRY(readable(line, "snapshot"));
    std::string id = path_id(event.path);
    auto found = peek(store_, job_id_, id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return refuse("Snapshot preceded its metadata");
    auto identity = recorded_identity(**found);
    if (!identity) return std::unexpected(identity.error());
    const auto& root = event.snapshot.root;
    // The measurement must belong to the same item that was classified. If the identity differs
    // from the recorded one, the policy decision stored in the finding may no longer apply.
    if (!(root == *identity) || root.dataless() || ov_base::is_symbolic_link(root.mode))
        return refuse("Snapshot identity changed during scan");
    // the snapshot and the parents go into the finding as the worker wrote them
    auto snapshot = ov_json::carried_value(line.text("snapshot"));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    json parents = nullptr;
    if (!line.parents.empty()) {
        auto carried = ov_json::carried_value(line.parents);
        if (!carried) return std::unexpected(std::move(carried.error()));
        parents = std::move(*carried);
    }
    json finding = **found;
    finding["snapshot"] = std::move(*snapshot);
    finding["bytes"] = event.snapshot.bytes;
    finding["bytesKnown"] = true;
    // A visible finding moves from guide to its candidate, for example trash; a hidden one stays
    // at guide.
    if (is_true<bool>(finding, "visibleFinding")) {
        auto c = finding.find("candidateAction");
        finding["action"] = c != finding.end() ? *c : json("none");
    } else {
        finding["action"] = "guide";
    }
    finding["parents"] = std::move(parents);
    // Has to follow the choice of action, which decides whether there is anything to check, and
    // come before the finding is moved into `updates`, since it may lower the action again.
    OV_TRY(ensure_nonoverlap(store_, job_id_, finding, updates));
    updates.emplace_back(std::move(id), std::move(finding));
    return {};
}

// Writes one internal record for the group, then marks each member's finding. If any member fails
// its checks the whole event is refused, and the updates collected so far, the group record
// included, never reach the store.
Outcome<> BatchIngest::duplicate_event(const ov_scan::EventLine& line, Updates& updates) {
    OV_TRY(readable(line, "members"));
    const auto& group = std::get<EventData::DuplicateGroup>(line.data.value);
    if (line.member("digest") != Member::Read) return refuse("Duplicate digest missing");
    const std::string& digest = group.digest;
    const auto& members = group.members;
    if (!ov_base::is_hex_digest(digest) || members.size() < 2) return refuse("Invalid complete duplicate group");

    json listed = json::array();
    for (const auto& m : members) listed.push_back(json{{"path", m.path}, {"identity", identity_value(m.identity)}});
    updates.emplace_back("duplicate-" + digest, json{{"id", "duplicate-" + digest},
                                                     {"visibleFinding", false},
                                                     {"internal", true},
                                                     {"members", std::move(listed)},
                                                     {"digest", digest},
                                                     {"action", "none"}});
    for (const auto& member : members) {
        OV_TRY(approved(member.path, roots_));
        std::string id = path_id(member.path);
        auto found = peek(store_, job_id_, id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return refuse("Duplicate member metadata missing");
        const json& stored = **found;
        auto identity = recorded_identity(stored);
        if (!identity) return std::unexpected(identity.error());
        // Every member must still be the regular, locally held file that was recorded when its
        // finding was made, otherwise the match says nothing about the stored item.
        if (!(member.identity == *identity) || member.identity.dataless() ||
            !ov_base::is_regular_file(member.identity.mode))
            return refuse("Duplicate member changed or unsafe");
        auto marked = stored.find("duplicateGroup");
        // A member already marked with this digest and visible needs no second write, so a
        // repeated group leaves it alone.
        if (marked != stored.end() && marked->is_string() && *marked == digest &&
            is_true<bool>(stored, "visibleFinding"))
            continue;
        json f = stored;
        // Brings files deep inside a root, which finding_of had hidden, into the list.
        f["visibleFinding"] = true;
        auto snap = f.find("snapshot");
        // The candidate action is restored only if the size has been measured. Without a snapshot
        // the action stays as it is, and snapshot_event will restore the candidate later because
        // the finding is now visible.
        if (snap != f.end() && !snap->is_null()) {
            auto c = f.find("candidateAction");
            if (c != f.end()) f["action"] = *c;
        }
        f["category"] = "Exact duplicates";
        f["duplicateGroup"] = digest;
        f["fullDigest"] = digest;
        f["reason"] =
            "Complete BLAKE3 match. Revalidate every selected file and a retained copy immediately before cleanup.";
        // whatever the worker says about revalidation, cleanup checks the keeper again
        f["requiresKeeperValidation"] = true;
        OV_TRY(ensure_nonoverlap(store_, job_id_, f, updates));
        updates.emplace_back(std::move(id), std::move(f));
    }
    return {};
}

// Accepts a digest only for the current digest version and for a regular, locally held file whose
// identity already appears in one of the job's findings. The worker therefore cannot add cache
// records for files that the scan did not report.
Outcome<> BatchIngest::digest_event(const ov_scan::EventLine& line) {
    OV_TRY(readable(line, "entry"));
    const auto& entry = std::get<EventData::DigestCache>(line.data.value).entry;
    if (entry.digest_version != ov_scan::kDigestVersion || entry.identity.dataless() ||
        !ov_base::is_regular_file(entry.identity.mode))
        return refuse("Invalid scan digest provenance");
    auto seen = store_.has_finding_identity(job_id_, identity_value(entry.identity));
    if (!seen) return store_error(seen.error());
    if (!*seen) return refuse("Digest identity was not observed within approved scope");
    // One identity is stored under two versions: the sample digest with the ":sample-only" suffix
    // and the full digest without it. bounded_cache_export asks for the same pair, so the suffix
    // must match in both places.
    if (auto r =
            store_.put_digest(digest_key(entry.identity, entry.digest_version + ":sample-only"), entry.partial_digest);
        !r)
        return store_error(r.error());
    // An empty full digest means that only the sample was computed, so no full record is written.
    if (!entry.full_digest.empty())
        OV_TRY(store_.put_digest(digest_key(entry.identity, entry.digest_version), entry.full_digest));
    return {};
}

// Runs the checks that apply to every event, lets the handler for its type collect the writes,
// updates the checkpoint payload and records everything in one store call. Events should come in
// the order given to `prepare`, with `last` set on the final one so that the payload is handed
// over.
Outcome<> BatchIngest::ingest(const json& event, bool last) {
    if (!event.is_object()) return refuse("Worker protocol/job mismatch");
    std::unique_ptr<Line> line;
    // Compares addresses, not contents. An event that is not the next prepared one is read on the
    // spot, and the prepared position does not advance.
    if (next_ < sources_.size() && sources_[next_] == &event)
        line = std::move(prepared_[next_++]);
    else
        line = read_line(event);
    if (!line->read) return std::unexpected(std::move(line->read.error()));
    const ov_scan::EventLine& read = *line->read;
    // A wrong protocol, a missing job id and another job's id all give the same refusal, before
    // the store is asked anything.
    if (!read.protocol_one || !read.job_id || *read.job_id != job_id_) return refuse("Worker protocol/job mismatch");
    auto record = store_.job(job_id_);
    if (!record) return store_error(record.error());
    // Asked again for each event, so a job that stops running in the middle of a batch takes no
    // further ones.
    if (record->status != ov_store::JobStatus::Running) return refuse("Job is inactive");
    if (!read.type) return refuse("Worker event type missing");
    if (!read.known_type) return refuse("Unsupported worker event");

    Updates updates;
    const Outcome<> handled = std::visit(
        [&](const auto& data) -> Outcome<> {
            using V = std::remove_cvref_t<decltype(data)>;
            if constexpr (std::is_same_v<V, EventData::File> || std::is_same_v<V, EventData::Directory>) {
                OV_TRY(readable(read, "file"));
                return file_event(data.file, updates);
            } else if constexpr (std::is_same_v<V, EventData::Skipped>) {
                return skipped_event(read, updates);
            } else if constexpr (std::is_same_v<V, EventData::Snapshot>) {
                return snapshot_event(read, updates);
            } else if constexpr (std::is_same_v<V, EventData::DuplicateGroup>) {
                return duplicate_event(read, updates);
            } else if constexpr (std::is_same_v<V, EventData::DigestCache>) {
                return digest_event(read);
            } else {
                return {};  // phase, progress and finished are only recorded
            }
        },
        read.data.value);
    // Returning here drops the collected updates, so a refused event changes no finding, is not
    // recorded and leaves the checkpoint payload as it was.
    if (!handled) return handled;

    // Nothing but ingestion changes the checkpoint while the batch is open, so
    // its payload is read at the first event and handed over with the last.
    if (!payload_) {
        auto checkpoint = store_.checkpoint(job_id_);
        if (!checkpoint) return store_error(checkpoint.error());
        json payload = *checkpoint ? std::move((*checkpoint)->payload) : json::object();
        if (!payload.is_object()) return refuse("Saved checkpoint has an invalid shape");
        // Set on top of whatever was saved: the roots of this batch replace the earlier ones,
        // while other members of the saved payload are kept.
        payload["roots"] = roots_;
        payload["revalidationRequired"] = true;
        payload_ = std::make_unique<json>(std::move(payload));
    }
    (*payload_)["lastEvent"] = *read.type;
    // An event without a processed value, or with null, keeps the one that an earlier event or the
    // saved checkpoint left.
    if (!read.processed.empty() && read.processed != "null") {
        auto processed = ov_json::carried_value(read.processed);
        if (!processed) return std::unexpected(std::move(processed.error()));
        (*payload_)["processed"] = std::move(*processed);
    }
    std::optional<json> payload;
    // Until the last event the store receives an empty optional and no checkpoint. Clearing
    // `payload_` afterwards makes any later event read the saved checkpoint afresh.
    if (last) {
        payload = std::move(*payload_);
        payload_.reset();
    }
    OV_TRY(store_.record_batch(job_id_, event, std::move(updates), std::move(payload)));
    return {};
}

// A batch of one: nothing is prepared, so the event is read inside `ingest`, and since it is also
// the last, the checkpoint is written with it.
Outcome<> ingest_inner(const ov_store::Store& store, std::string_view job_id, const json& event,
                     const std::vector<std::string>& roots, std::string_view home, std::string_view history,
                     pe::PolicyEnvironment* environment) {
    return BatchIngest(store, job_id, roots, home, history, environment).ingest(event, true);
}

// The null environment means that findings are classified by location alone, as in `observe`.
Outcome<> ingest(const ov_store::Store& store, std::string_view job_id, const json& event,
               const std::vector<std::string>& roots, std::string_view home, std::string_view history) {
    return ingest_inner(store, job_id, event, roots, home, history, nullptr);
}

}  // namespace ov_ffi::worker_events
