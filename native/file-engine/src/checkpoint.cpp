/*
 * Turns the state of a scan into JSON checkpoints and merges such checkpoints back into an engine.
 * Export writes the selected findings with their snapshots, owners and tool plans, and adds
 * duplicate candidates and file digests only to a final checkpoint. Import takes the shared tables
 * first and then the items one at a time, matching each to a held finding by path, settling
 * overlaps between a folder and what lies in it, and sending an event for each item that changed.
 * A path index kept in the scan state carries these lookups from one import to the next and has to
 * stay in step with the findings.
 */
#include <algorithm>
#include <charconv>

#include <ov_base/utf8.hpp>
#include <ov_json/tree.hpp>

#include "ov_native/engine.hpp"
#include "ov_native/records.hpp"
#include "json_fields.hpp"
#include <ov_base/paths.hpp>
#include "system_locations.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

using nlohmann::json;

constexpr const char* kOverlapReason =
    "Contains individually reviewed findings. Select those files separately to avoid overlapping cleanup.";
constexpr const char* kExactDuplicates = "Exact duplicates";

// Answers null both for a missing key and for a value that is no object, so callers can chain
// lookups through untrusted shapes without testing each level. The pointer leads into the object
// passed in and lasts only while that object is left unchanged.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as missing, so a number under "id" is treated like no id.
const std::string* text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An empty array passes, since no element breaks the rule.
bool objects(const json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); });
}

// The member when it has the stated type throughout; anything else counts as
// empty.
const json* array_of_strings(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && strings(*value) ? value : nullptr;
}

// One value of the wrong type rejects the whole object: {"a": ["x"], "b": 3} gives null, and "a"
// is not used either.
const json* object_of_string_arrays(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (value == nullptr || !value->is_object()) return nullptr;
    for (const auto& [k, v] : value->items())
        if (!strings(v)) return nullptr;
    return value;
}

// The two actions that remove something. Overlap handling changes the action to "guide", which
// takes a finding out of this group and out of the actionable index.
bool is_cleanup_item(const json& item) {
    const std::string* action = text_member(item, "action");
    return action != nullptr && (*action == "trash" || *action == "tool");
}

template <class T>
Result<json> record_value(const T& record) {
    // Conversion failures are turned into the engine's own error type, so callers can pass them
    // straight up.
    auto value = ov_json::to_value(record);
    if (!value) return std::unexpected(OVError{std::move(value.error())});
    return std::move(*value);
}

template <class T>
Result<T> decode(const json& value) {
    auto record = ov_json::from_value<T>(value);
    if (!record) return std::unexpected(OVError{std::move(record.error())});
    return std::move(*record);
}

// JSON text has to be UTF-8, so a path that is not is left out alone while the rest of the list
// survives. The result can be shorter than the input, or empty.
json utf8_paths(const std::vector<std::string>& paths) {
    json out = json::array();
    for (const auto& path : paths)
        if (ov_base::valid_utf8(path)) out.push_back(path);
    return out;
}

}  // namespace

// Owner, snapshot and tool are written only when held, and import reads a missing key as having
// none. A failed conversion gives up the whole record, so no partial one is returned.
Result<json> OVMacEngine::checkpoint_record(const OVFinding& finding) const {
    json record = json::object();
    record["item"] = finding.json;
    if (finding.owner) record["owner"] = *finding.owner;
    if (finding.snapshot) {
        auto snapshot = record_value(*finding.snapshot);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        record["snapshot"] = std::move(*snapshot);
    }
    // The plan is stored apart from the finding, under the same id. The program's identity goes
    // along because import compares it with the program it finds itself.
    if (const auto plan = scan_state.tool_plans.find(finding.id); plan != scan_state.tool_plans.end()) {
        auto identity = record_value(plan->second.executable_identity);
        if (!identity) return std::unexpected(std::move(identity.error()));
        record["tool"] = json{{"kind", plan->second.kind},
                              {"executable", plan->second.executable},
                              {"cache", plan->second.cache},
                              {"identity", std::move(*identity)}};
    }
    return record;
}

Result<json> OVMacEngine::export_digest_cache() const {
    json cache = json::object();
    for (const auto& [path, entry] : scan_state.digest_cache) {
        // A path that is not UTF-8 cannot travel as JSON text; it is hashed again.
        if (!ov_base::valid_utf8(path)) continue;
        // The identity of the file travels with its digest, as the digest describes only the
        // object that was hashed, not whatever may later be at the path.
        auto identity = record_value(entry.first);
        if (!identity) return std::unexpected(std::move(identity.error()));
        cache[path] = json{{"identity", std::move(*identity)}, {"digest", entry.second}};
    }
    return cache;
}

// Without ids every finding is selected; with ids, those no longer held are passed over silently,
// and an empty list gives a checkpoint with no items. The final flag decides how much of the
// shared tables goes along, independently of the ids.
Result<json> OVMacEngine::export_checkpoint(const std::optional<std::vector<std::string>>& ids, bool final) {
    // In the map's order; a listed id is looked up, so one finding's
    // checkpoint costs no walk over every finding.
    std::vector<const OVFinding*> selected;
    if (ids) {
        // Repeats are removed so that a finding is written once: {"b", "a", "b"} becomes {"a",
        // "b"}. Unique only drops neighbours, hence the sort before it.
        std::vector<std::string> wanted = *ids;
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        for (const auto& id : wanted)
            if (const auto found = scan_state.findings.find(id); found != scan_state.findings.end())
                selected.push_back(&found->second);
    } else {
        selected.reserve(scan_state.findings.size());
        for (const auto& [id, finding] : scan_state.findings) selected.push_back(&finding);
    }

    json checkpoint = json::object();
    checkpoint["type"] = "checkpoint";
    checkpoint["final"] = final;
    json roots = json::array();
    for (const auto& root : scan_state.generated_roots)
        if (ov_base::valid_utf8(root)) roots.push_back(root);
    checkpoint["generatedRoots"] = std::move(roots);

    json groups = json::object();
    // A group whose key is not UTF-8 is dropped whole, while an unreadable member only leaves the
    // list.
    auto add_group = [&](const std::string& key, const std::vector<std::string>& members) {
        if (ov_base::valid_utf8(key)) groups[key] = utf8_paths(members);
    };
    if (final) {
        for (const auto& [key, members] : scan_state.duplicate_groups) add_group(key, members);
    } else {
        // A partial checkpoint carries just the groups whose key is the path of a selected
        // finding. Collecting the paths in a set first keeps two findings at one path from adding
        // the same group twice.
        TextSet paths;
        for (const auto* finding : selected) paths.insert(finding->url);
        for (const auto& path : paths)
            if (const auto group = scan_state.duplicate_groups.find(path); group != scan_state.duplicate_groups.end())
                add_group(group->first, group->second);
    }
    checkpoint["duplicateGroups"] = std::move(groups);

    // Both keys are present in every checkpoint and stay empty objects in a partial one.
    json candidates = json::object();
    json digests = json::object();
    if (final) {
        // Object keys in JSON are text, so a size of 4096 becomes "4096"; import turns it back
        // with size_key and passes over keys that give no size.
        for (const auto& [size, paths] : scan_state.duplicate_candidates)
            candidates[std::to_string(size)] = utf8_paths(paths);
        auto cache = export_digest_cache();
        if (!cache) return std::unexpected(std::move(cache.error()));
        digests = std::move(*cache);
    }
    checkpoint["duplicateCandidates"] = std::move(candidates);
    checkpoint["digestCache"] = std::move(digests);

    json items = json::array();
    for (const auto* finding : selected) {
        auto record = checkpoint_record(*finding);
        if (!record) return std::unexpected(std::move(record.error()));
        items.push_back(std::move(*record));
    }
    checkpoint["items"] = std::move(items);
    return checkpoint;
}

// With a job, cancellation is tested before each entry; without one, the import runs through. An
// entry that lacks its identity or digest is skipped, but an identity that does not decode ends
// the import with an error, leaving the entries before it in place.
Result<void> OVMacEngine::import_digest_cache(const json& cache, const std::optional<std::string>& job) {
    if (!cache.is_object()) return {};
    for (const auto& [path, entry] : cache.items()) {
        if (job)
            if (auto checked = check_cancellation(*job); !checked) return checked;
        const json* identity = member(entry, "identity");
        const std::string* digest = text_member(entry, "digest");
        if (identity == nullptr || digest == nullptr) continue;
        auto decoded = decode<OVIdentity>(*identity);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        scan_state.digest_cache[path] = {*decoded, *digest};
    }
    return {};
}

// Merges into the live scan state and does not roll back: after an error or a cancellation,
// whatever was already taken over stays. Shared tables come before items, and a part of the wrong
// shape is passed over, whereas a record that fails to decode ends the import.
Result<void> OVMacEngine::import_checkpoint(const json& checkpoint, const std::string& job) {
    if (auto checked = check_cancellation(job); !checked) return checked;

    if (const json* roots = array_of_strings(checkpoint, "generatedRoots"))
        for (const auto& root : *roots) scan_state.generated_roots.insert(root.get<std::string>());

    const json* final = member(checkpoint, "final");
    // Only the boolean true counts. A missing flag, 1 or "true" leaves the candidates and digests
    // of this engine untouched.
    if (final != nullptr && final->is_boolean() && final->get<bool>()) {
        if (const json* candidates = object_of_string_arrays(checkpoint, "duplicateCandidates"))
            for (const auto& [key, paths] : candidates->items()) {
                const auto size = size_key(key);
                if (!size) continue;
                auto& list = scan_state.duplicate_candidates[*size];
                // The incoming list replaces the held one for this size, so importing the same
                // checkpoint twice does not double its paths. Sizes the checkpoint does not name
                // keep their lists.
                list.clear();
                for (const auto& path : paths) list.push_back(path.get<std::string>());
            }
        const json* cache = member(checkpoint, "digestCache");
        if (cache != nullptr && cache->is_object() &&
            std::all_of(cache->begin(), cache->end(), [](const json& e) { return e.is_object(); }))
            if (auto imported = import_digest_cache(*cache, job); !imported) return imported;
    }

    if (const json* groups = object_of_string_arrays(checkpoint, "duplicateGroups"))
        for (const auto& [key, paths] : groups->items()) {
            // As with the candidates, a named group is replaced whole and other groups stay.
            auto& list = scan_state.duplicate_groups[key];
            list.clear();
            for (const auto& path : paths) list.push_back(path.get<std::string>());
        }

    // The index stays from one import to the next; it is built again only
    // when the findings changed other than through an import.
    auto rebuild = [this] {
        scan_state.finding_index.ids.clear();
        scan_state.finding_index.actionable.clear();
        for (const auto& [id, finding] : scan_state.findings) {
            scan_state.finding_index.ids.emplace(finding.url, id);
            if (is_cleanup_item(finding.json)) scan_state.finding_index.actionable.insert(finding.url);
        }
        scan_state.finding_index.findings = scan_state.findings.size();
        scan_state.finding_index.job = scan_state.scan_job;
    };
    // Another count or another job shows that the findings moved on without the index. A
    // replacement that leaves the count equal escapes this test, which is why at_path also
    // verifies what it hits.
    if (scan_state.finding_index.findings != scan_state.findings.size() ||
        scan_state.finding_index.job != scan_state.scan_job)
        rebuild();
    // Finds a finding by path and trusts the index only after comparing the path in the finding
    // itself. A stale hit rebuilds the index and tries once more; the limit of two attempts keeps
    // this from looping. Since a call may rebuild, no iterator into the index may be held across
    // it.
    auto at_path = [&](std::string_view path) -> OVFinding* {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto indexed = scan_state.finding_index.ids.find(path);
            if (indexed == scan_state.finding_index.ids.end()) return nullptr;
            const auto found = scan_state.findings.find(indexed->second);
            if (found != scan_state.findings.end() && found->second.url == path) return &found->second;
            rebuild();
        }
        return nullptr;
    };

    const json* items = member(checkpoint, "items");
    // A single element that is no object makes the whole list pass unread, although the roots and
    // groups above have been merged by then.
    if (items == nullptr || !objects(*items)) return {};
    for (const auto& entry : *items) {
        if (auto checked = check_cancellation(job); !checked) return checked;
        const json* source = member(entry, "item");
        if (source == nullptr || !source->is_object()) continue;
        const std::string* source_id = text_member(*source, "id");
        const std::string* source_path = text_member(*source, "path");
        if (source_id == nullptr || source_path == nullptr) continue;
        const std::string path = *source_path;

        // Stays valid for the whole entry: map nodes do not move.
        OVFinding* const existing = at_path(path);
        // A path already known keeps its id, so tool plans and earlier events still refer to the
        // right finding. If "/a" is held as "1" and arrives as "9", it is stored as "1".
        std::string id = existing != nullptr ? existing->id : *source_id;
        if (existing == nullptr) {
            // A damaged or hostile worker may name a held finding's id for
            // another path: that finding stays, the newcomer gets its own id.
            if (const auto held = scan_state.findings.find(id); held != scan_state.findings.end()) {
                auto fresh = new_uuid();
                if (!fresh) return std::unexpected(SystemError{"RAND_bytes", EIO, nullptr});
                id = std::move(*fresh);
            }
        }
        json item = *source;
        item["id"] = id;
        // Members carry ids of their own that may stem from another engine. Those whose path is
        // held here get the held id, the item itself gets the id just settled, and unknown members
        // keep what they came with.
        if (const auto members = item.find("members"); members != item.end() && objects(*members))
            for (auto& m : *members) {
                const std::string* member_path = text_member(m, "path");
                if (member_path == nullptr) continue;
                if (*member_path == path)
                    m["id"] = id;
                else if (const OVFinding* held = at_path(*member_path))
                    m["id"] = held->id;
            }
        if (existing != nullptr) {
            const std::string* held = text_member(existing->json, "category");
            const std::string* incoming = text_member(item, "category");
            // A finding of exact duplicates is not replaced by one of another category for the
            // same path. Leaving here also skips the overlap handling, the tool plan and the
            // event, so the held finding stays as it was.
            if (held != nullptr && *held == kExactDuplicates && (incoming == nullptr || *incoming != kExactDuplicates))
                continue;
        }

        std::optional<OVSnapshot> snapshot;
        // Decoded before the overlap handling and the store, so a bad snapshot ends the import
        // without this item having changed any finding. With no snapshot the finding is still
        // stored, but cleanup will refuse it.
        if (const json* encoded = member(entry, "snapshot")) {
            auto decoded = decode<OVSnapshot>(*encoded);
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            snapshot = std::move(*decoded);
        }

        if (is_cleanup_item(item)) {
            // Folders holding the item: every proper prefix that ends before a "/".
            for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                const std::string_view folder(path.data(), slash);
                OVFinding* holder = at_path(folder);
                if (holder == nullptr || !contains_imported(*holder, path)) continue;
                // The enclosing folder becomes guidance and the item keeps its action, so the same
                // files cannot be selected for removal twice. The change is sent as an event at
                // once, because the holder is not the item whose event follows below.
                holder->json["action"] = "guide";
                holder->json["tier"] = "review";
                holder->json["reason"] = kOverlapReason;
                if (const auto it = scan_state.finding_index.actionable.find(folder);
                    it != scan_state.finding_index.actionable.end())
                    scan_state.finding_index.actionable.erase(it);
                settings.emitter(json{{"jobId", job}, {"type", "finding"}, {"item", holder->json}});
            }
            // Findings inside the item: the paths from path + "/" up to path + "0".
            // Copied first, since a lookup may rebuild the set being walked.
            const std::string below = path + "/";
            std::vector<std::string> inner_paths;
            for (auto it = scan_state.finding_index.actionable.lower_bound(below);
                 it != scan_state.finding_index.actionable.end() && it->starts_with(below); ++it)
                inner_paths.push_back(*it);
            // Here the item is the outer folder, so it steps back and the inner findings keep
            // their actions. One confirmed inner finding is enough, and the index only proposes:
            // each candidate is looked up and tested again.
            for (const auto& inner_path : inner_paths) {
                const OVFinding* inner = at_path(inner_path);
                if (inner == nullptr || !inside_imported(*inner, path)) continue;
                item["action"] = "guide";
                item["tier"] = "review";
                item["reason"] = kOverlapReason;
                break;
            }
        }

        // Compared after ids and overlap have been settled, so an item that arrives again and ends
        // the same causes no event, even if its raw form differed.
        const bool unchanged = existing != nullptr && existing->json == item;
        // Read before the store below, which overwrites the very object that existing points to.
        const bool was_actionable = existing != nullptr && is_cleanup_item(existing->json);
        std::optional<std::string> owner;
        if (const std::string* text = text_member(entry, "owner")) owner = *text;
        const bool actionable = is_cleanup_item(item);
        OVFinding& stored = existing != nullptr ? *existing : scan_state.findings[id];
        // The finding is replaced whole: an owner or snapshot held before is lost if the entry
        // brings none.
        stored = OVFinding{id, path, std::move(snapshot), std::move(owner), std::move(item)};
        scan_state.finding_index.ids[path] = id;
        // Only a change of state touches the set, which keeps it equal to the stored actions
        // without a rebuild.
        if (actionable && !was_actionable)
            scan_state.finding_index.actionable.insert(path);
        else if (!actionable && was_actionable)
            scan_state.finding_index.actionable.erase(path);
        // Records the new count, so the next import does not take this addition for an outside
        // change and rebuild for nothing.
        scan_state.finding_index.findings = scan_state.findings.size();
        scan_state.scanned_paths.insert(path);

        // The finding is already stored by now. A plan that is incomplete or does not match is
        // dropped without an error, leaving the finding without that plan; an identity that fails
        // to decode ends the import.
        if (const json* tool = member(entry, "tool")) {
            const std::string* kind = text_member(*tool, "kind");
            const std::string* executable = text_member(*tool, "executable");
            const std::string* cache = text_member(*tool, "cache");
            const json* identity = member(*tool, "identity");
            if (kind != nullptr && executable != nullptr && cache != nullptr && identity != nullptr) {
                auto decoded = decode<OVIdentity>(*identity);
                if (!decoded) return std::unexpected(std::move(decoded.error()));
                // A worker names a program that this process would run: only
                // the program this engine finds itself, for this very cache.
                // Judged on the standard form: "/h/.npm/../../usr" is "/usr".
                const bool known_kind = *kind == "npm" || *kind == "pip" || *kind == "uv";
                const std::string folder = ov_base::paths::standardize(path);
                if (known_kind && *cache == path && ov_base::paths::is_standard(path) && !is_system_location(folder) &&
                    !is_protected(folder, false, false)) {
                    // The plan made here has to agree with the sent one in both the program's path
                    // and its identity. A path alone would also match a different file put in the
                    // same place.
                    const auto own = make_tool_plan(*kind, *cache);
                    if (own && own->executable == *executable && own->executable_identity == *decoded)
                        scan_state.tool_plans[id] = OVToolPlan{*kind, *executable, *cache, *decoded};
                }
            }
        }

        if (!unchanged) {
            // The item goes out in the event and comes back: no copy of it.
            json event = {{"jobId", job}, {"type", "finding"}};
            // Until the emitter returns, the stored item is null, so the emitter has to work from
            // the event and not look the finding up.
            auto& sent = event["item"] = std::move(stored.json);
            settings.emitter(event);
            stored.json = std::move(sent);
        }
    }
    return {};
}

}  // namespace ov_native
