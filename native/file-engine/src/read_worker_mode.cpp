/*
 * Runs one read job in a worker process and reports it as JSON lines on descriptor 1.
 * run_read_worker reads the request file named after the flag, parses it, builds an engine for the
 * home and history it names, and hands over to a folder probe, a recovery probe or a scan. The
 * modes speak through the engine's emitter, so it must be set before one starts. Failures that
 * stop a recovery probe or a scan leave as an error line with exit status 1; a call or request
 * that cannot be used gives status 2 and no line.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "json_fields.hpp"
#include "ov_native/engine.hpp"
#include "ov_native/photo_review.hpp"
#include <ov_base/paths.hpp>
#include "history_files.hpp"
#include "read_worker_mode.hpp"
#include "uuid.hpp"
#include "worker_protocol.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
using nlohmann::json;

// The argument right after this flag is the path of the request file; anything before the flag is
// ignored.
constexpr std::string_view kFlag = "--orvane-read-worker";
// Requests carry the scan's candidates and digests; far beyond any real one.
constexpr std::size_t kRequestLimit = std::size_t{1} << 30;
// Differs from the 0, 1 and 2 that run_read_worker returns, so lost output can be told from a
// failed job.
constexpr int kWriteFailed = 74;

constexpr const char* kMissing = "This folder is not present on this Mac.";
constexpr const char* kDenied = "macOS did not allow access to this location.";
constexpr const char* kNeedsFullDiskAccess =
    "Needs Full Disk Access. Switch on tarnwell in Full Disk Access, then check again.";
constexpr const char* kReviewAccess =
    "macOS did not allow access. Review Files & Folders or Full Disk Access in System Settings.";
constexpr const char* kUnknownSession = "Unknown recovery session";

// One line; the process ends when it cannot be written.
void write_line(const json& value, int descriptor) {
    auto text = ov_json::dump(value);
    if (!text) return;  // a value that cannot be serialised is dropped
    text->push_back('\n');
    // std::_Exit skips destructors and exit handlers, so a scan whose output is gone stops at its
    // next event instead of running on unheard.
    if (!OVMacEngine::write_worker_output(*text, descriptor)) std::_Exit(kWriteFailed);
}

// Writes straight to descriptor 1 rather than through an emitter, because a bad request must be
// reported before there is an engine. The result of the write is ignored: the caller already
// returns a failure status.
void write_error_line(const Error& error) {
    auto text = ov_json::dump(worker_protocol::error_line(error));
    if (!text) return;
    text->push_back('\n');
    (void)OVMacEngine::write_worker_output(*text, 1);
}

// Reads the whole file into a buffer that grows as needed, since the size is not asked for
// beforehand. A read that leaves room in the buffer is taken as the end of the file.
Result<std::string> read_request(const std::string& path) {
    auto file = pfs::open_no_follow(AT_FDCWD, path, O_RDONLY);
    if (!file) return std::unexpected(system_failure("open " + path, file.error().value));
    std::string text;
    std::size_t filled = 0;
    for (;;) {
        // The first round grows the empty buffer to 1 MiB, later ones double it. A file of exactly
        // 1 MiB fills it, so the loop goes round once more with 2 MiB, reads nothing and stops.
        if (text.size() - filled < 65'536) text.resize(std::max<std::size_t>(text.size() * 2, 1'048'576));
        auto read = pfs::read_up_to(file->get(), std::span(text.data() + filled, text.size() - filled));
        if (!read) return std::unexpected(system_failure("read " + path, read.error().value));
        filled += *read;
        // Checked after each read: a request of exactly the limit passes, one byte more fails with
        // EFBIG.
        if (filled > kRequestLimit) return std::unexpected(system_failure("read " + path, EFBIG));
        if (filled < text.size()) break;
    }
    // Cuts off the zero bytes that resize put behind the data, which the parser would otherwise
    // see.
    text.resize(filled);
    return text;
}

using worker_protocol::text_member;

void access_line(OVMacEngine& engine, std::string_view status, std::string_view reason) {
    engine.settings.emitter(worker_protocol::access_line(status, reason));
}

// Listing doubles as the test of access: several callers drop the names and only ask whether the
// folder can be read.
Result<std::vector<std::string>> names_in(const std::string& path) {
    auto folder = pfs::open_directory_at(AT_FDCWD, path);
    if (!folder) return std::unexpected(system_failure("open " + path, folder.error().value));
    std::vector<std::string> names;
    if (auto listed = list_names(folder->get(), names); !listed)
        return std::unexpected(system_failure("read folder " + path, listed.error().value));
    return names;
}

// Names the first three folders at most. Five skipped folders a to e give "5 folders macOS keeps
// private will be skipped (a, b, c, …). Full Disk Access can include them."
std::string skipped_reason(const std::vector<std::string>& skipped) {
    const std::size_t count = skipped.size();
    std::string reason =
        std::to_string(count) + (count == 1 ? " folder" : " folders") + " macOS keeps private will be skipped (";
    for (std::size_t i = 0; i < count && i < 3; ++i) {
        if (i > 0) reason += ", ";
        reason += skipped[i];
    }
    if (count > 3) reason += ", …";
    reason += "). Full Disk Access can include ";
    reason += count == 1 ? "it" : "them";
    reason += ".";
    return reason;
}

// Answers whether a location can be read, and with which children. Every way out returns 0 after
// an access line, because a refusal is an answer and not a failed job; the status in the line
// tells the cases apart. The tests run from shallow to deep: status, path rules, opening, listing,
// then the children.
int probe(OVMacEngine& engine, const std::string& path, const std::string& kind) {
    // A NUL would make the system describe another path.
    const auto status = path.find('\0') == std::string::npos
                            ? pfs::status_at(AT_FDCWD, path)
                            : pfs::Result<pfs::Status>(std::unexpected(pfs::Errno{EINVAL}));
    if (!status) {
        // Only ENOENT means the folder is absent. Other errors, the EINVAL for a NUL among them,
        // count as denied.
        const bool missing = status.error().value == ENOENT;
        access_line(engine, missing ? "missing" : "denied", missing ? kMissing : kDenied);
        return 0;
    }
    // For analysis this is the same check that scan_mode's photo branch makes, and for the other
    // scan kinds the same as before their scanners run.
    const auto checked = kind == "analysis" || kind == "recovery" ? engine.check_inspection_path(path)
                                                                  : engine.check_path(path, false, false);
    if (!checked) {
        access_line(engine, "denied", checked.error().description());
        return 0;
    }
    // Opened once on its own, so that a refused open gets advice on the setting to change;
    // names_in would give only the system error.
    if (!pfs::open_directory_at(AT_FDCWD, path)) {
        access_line(engine, "denied", kind == "analysis" ? kNeedsFullDiskAccess : kReviewAccess);
        return 0;
    }
    auto names = names_in(path);
    if (!names) {
        access_line(engine, "denied", names.error().description());
        return 0;
    }

    // Only these locations have each child tested, at the cost of a listing per folder. Elsewhere
    // children are accepted unread.
    const bool filtered = kind == "analysis" || (kind == "known" && path.ends_with("/Library/Caches"));
    const bool containers = path.ends_with("/Library/Containers");
    // The folder that holds the history: a history in "/h/Orvane/History" gives "/h/Orvane".
    const std::string support =
        std::string(ov_base::paths::parent_or_root(ov_base::paths::standardize(engine.settings.history_directory)));
    json children = json::array();
    // A child lands either in the children or here; a name that is not UTF-8 is in neither list
    // and not counted in the reason.
    std::vector<std::string> skipped;
    for (const auto& name : *names) {
        // A name that is not UTF-8 cannot travel in the line without loss.
        if (!ov_base::valid_utf8(name)) continue;
        const std::string child = ov_base::paths::join_from_root(path, name);
        auto accepted = [&] {
            if (!filtered) return true;
            const auto identity = OVIdentity::read(child);
            if (!identity) return false;
            // Only folders are tested by listing; anything else is accepted once its identity
            // could be read.
            if (!S_ISDIR(identity->mode)) return true;
            // The engine's own support folder is accepted without a listing.
            if (ov_base::paths::standardize(child) == support) return true;
            if (!names_in(child)) return false;
            // A container can be listed while the Data folder inside is refused, so both are
            // tried. A container without a readable Data entry, or whose Data is not a folder, is
            // still accepted.
            if (containers) {
                const std::string data = ov_base::paths::join_from_root(child, "Data");
                const auto inner = OVIdentity::read(data);
                if (inner && S_ISDIR(inner->mode) && !names_in(data)) return false;
            }
            engine.settings.emitter(json{{"type", "probeProgress"}, {"label", name}});
            return true;
        }();
        if (accepted)
            children.push_back(child);
        else
            skipped.push_back(name);
    }
    // Children are full paths, the form in which scan_mode reads them from a request; skipped
    // holds bare names for display. The status stays "ready" even when children were skipped.
    json line = {{"type", "access"}, {"status", "ready"}, {"storage", engine.storage(path)}, {"children", children}};
    if (!skipped.empty()) {
        line["reason"] = skipped_reason(skipped);
        line["skipped"] = skipped;
    }
    engine.settings.emitter(line);
    return 0;
}

// Whether the item recorded in the Trash is still the object that was
// moved there, contents included when a tree was recorded.
bool accessible(OVMacEngine& engine, const OVHistoryItem& item, const std::string& job) {
    // The cheap tests come first: the path rules, then the recorded identity. An item without a
    // recorded identity cannot be proven and is refused.
    if (!engine.check_path(item.trash, false, true) || !item.trash_identity) return false;
    auto identity = OVIdentity::read(item.trash);
    if (!identity || *identity != *item.trash_identity) return false;
    // With no recorded tree, the matching identity is all there is to compare.
    if (!item.tree) return true;
    // The path and the type are tested again just before the snapshot, since the Trash can change
    // between the steps.
    if (!engine.check_path(item.trash, false, true)) return false;
    auto again = OVIdentity::read(item.trash);
    if (!again || (!S_ISREG(again->mode) && !S_ISDIR(again->mode))) return false;
    auto tree = engine.snapshot(item.trash, job, true, true);
    return tree && *tree == *item.tree;
}

// Builds the access line for one session from those of its trashed items that still match their
// record. It fails when there is nothing to restore or nothing could be verified, with a different
// message for each.
Result<json> recovery_access(OVMacEngine& engine, const json& request, const std::string& job) {
    const std::string* session_id = text_member(request, "sessionId");
    if (session_id == nullptr) return std::unexpected(OVError{kUnknownSession});
    auto named = sessions_naming(engine, *session_id);
    if (!named) return std::unexpected(std::move(named.error()));
    // sessions_naming gives a list and an index into it. The iterator points into that list, so
    // `named` must outlive it.
    const auto session = named->first.begin() + static_cast<std::ptrdiff_t>(named->second);
    std::vector<std::string> paths;
    std::size_t trashed = 0;
    for (const auto& item : session->items) {
        if (item.state != "trashed") continue;
        ++trashed;
        if (accessible(engine, item, job)) paths.push_back(item.trash);
    }
    if (trashed == 0) return std::unexpected(OVError{"This session has no recorded files available to restore"});
    if (paths.empty())
        return std::unexpected(OVError{"The recorded files could not be verified. Review them in Finder or grant "
                                       "Full Disk Access, then check again."});
    // With 5 trashed items of which 3 pass, this says 3 are accessible and 2 will be skipped.
    const std::string reason = std::to_string(paths.size()) + " recorded files are accessible; " +
                               std::to_string(trashed - paths.size()) +
                               " unavailable files will be skipped. Full Trash access was not requested.";
    return json{{"type", "access"}, {"status", "ready"}, {"paths", std::move(paths)}, {"reason", reason}};
}

// Unlike probe, a negative result here is an error line and status 1, not an access line.
int probe_recovery(OVMacEngine& engine, const json& request, const std::string& job) {
    // Reading the history here must not settle pending items.
    engine.access_state.verify_recovery_access = false;
    auto line = recovery_access(engine, request, job);
    if (!line) {
        write_error_line(line.error());
        return 1;
    }
    engine.settings.emitter(*line);
    return 0;
}

// The location is a folder URL: its path has no trailing separator.
std::string folder_path(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The loop stops at one character, so "/" stays itself while "/a/b//" becomes "/a/b".
    return path;
}

// An absent key, or a value that is not a list of strings, gives an empty set and no error. The
// test comes first because get<std::string> throws on other types.
TextSet text_set(const json& request, std::string_view key) {
    TextSet out;
    const auto found = request.find(key);
    if (found != request.end() && strings(*found))
        for (const auto& text : *found) out.insert(text.get<std::string>());
    return out;
}

// Runs the one scanner of the location's kind; its findings leave as
// checkpoint lines on the way, and everything in the final one.
Result<void> scan_mode(OVMacEngine& engine, const json& request, const std::string& job, const std::string& path,
                       const std::string& kind) {
    // Must come before the request is applied: the reset clears the duplicate candidates and the
    // digest cache that are filled in below.
    engine.reset_scan(job);
    engine.scan_state.inspected_generated_trees = text_set(request, "inspectedTrees");
    engine.access_state.inspected_root_children = text_set(request, "children");
    if (const auto candidates = request.find("duplicateCandidates");
        candidates != request.end() && candidates->is_object())
        for (const auto& [key, paths] : candidates->items()) {
            // JSON keys are text, so the file size is parsed back from the key. An entry with a
            // bad key or a bad list is passed over and the scan goes on, whereas a digest cache
            // that fails to import ends it.
            const auto size = size_key(key);
            if (!size || !strings(paths)) continue;
            engine.scan_state.duplicate_candidates[*size] = paths.get<std::vector<std::string>>();
        }
    if (const auto cache = request.find("digestCache"); cache != request.end())
        if (auto imported = engine.import_digest_cache(*cache, std::nullopt); !imported) return imported;

    const auto location = request.find("location");
    const std::string* title = text_member(*location, "title");
    // The scan is a single phase, numbered from 1. With index 1 of 1 the reported fraction is (1 -
    // 1) / 1 = 0 while it runs.
    engine.begin_phases(1);
    ++engine.progress_state.phase_index;
    engine.progress_state.phase_name = title != nullptr ? *title : "Scanning";
    // Forced, so that the progress interval cannot hold back the first line.
    engine.progress(job, engine.progress_state.phase_name, true);

    // A true "photos" wins over the kind, which then only selects the path check.
    const auto photos = request.find("photos");
    Result<void> scanned;
    if (photos != request.end() && *photos == true) {
        // The path is checked before any review reads the folder.
        auto checked = kind == "analysis" ? engine.check_inspection_path(path) : engine.check_path(path, false, false);
        if (!checked) return checked;
        scanned = scan_photo_folder(engine, job, path);
    } else if (kind == "analysis") {
        scanned = engine.scan_analysis(path, title != nullptr ? *title : "Protected data", job);
    } else {
        if (auto checked = engine.check_path(path, false, false); !checked) return checked;
        // The names are dropped. A folder that cannot be listed fails here with the system error,
        // before a scanner starts.
        if (auto listed = names_in(path); !listed) return std::unexpected(std::move(listed.error()));
        if (kind == "selected")
            scanned = engine.scan(job, path);
        else if (kind == "personal")
            scanned = engine.scan_personal(path, job);
        else if (kind == "projects")
            scanned = engine.discover_flutter_projects(job, std::vector<std::string>{path});
        else if (kind == "known")
            scanned = engine.scan_known_locations(job, TextSet{path});
        else
            return std::unexpected(OVError{"Unknown scan kind"});
    }
    // After a failure no final checkpoint is sent; the caller writes an error line, behind any
    // checkpoints that already left.
    if (!scanned) return scanned;
    auto final = engine.export_checkpoint(std::nullopt, true);
    if (!final) return std::unexpected(std::move(final.error()));
    engine.settings.emitter(*final);
    return {};
}

}  // namespace

// The callback keeps a reference to the engine, so the engine must outlive it and stay at its
// address. run_read_worker stores it in the engine itself.
std::function<void(const json&)> read_worker_emitter(OVMacEngine& engine, int descriptor) {
    // A finding leaves as the checkpoint that carries it.
    return [&engine, descriptor](const json& event) {
        const std::string* type = text_member(event, "type");
        const auto item = event.find("item");
        if (type != nullptr && *type == "finding" && item != event.end() && item->is_object()) {
            if (const std::string* id = text_member(*item, "id")) {
                auto checkpoint = engine.export_checkpoint(std::vector<std::string>{*id}, false);
                if (!checkpoint) return;
                // A stored finding leaves as exported. One that is not stored but has action
                // "none" is put into the items by hand, since the findings do not hold it. Any
                // other sends nothing.
                if (engine.scan_state.findings.contains(*id)) {
                    write_line(*checkpoint, descriptor);
                } else if (const std::string* action = text_member(*item, "action"); action && *action == "none") {
                    (*checkpoint)["items"] = json::array({json{{"item", *item}}});
                    write_line(*checkpoint, descriptor);
                }
                // Returns here so that the bare finding event is not written as well.
                return;
            }
        }
        // Other events go out unchanged, as does a finding whose item has no text id.
        write_line(event, descriptor);
    };
}

std::int32_t OVMacEngine::run_read_worker(std::span<const std::string> arguments) {
    // Comes first, so that processes started later belong to the worker's group.
    platform::process::become_group_leader();
    const auto flag = std::find(arguments.begin(), arguments.end(), kFlag);
    if (flag == arguments.end() || flag + 1 == arguments.end()) return 2;

    auto text = read_request(*(flag + 1));
    if (!text) {
        write_error_line(text.error());
        return 1;
    }
    auto parsed = ov_json::parse_value(*text, {.max_bytes = kRequestLimit});
    if (!parsed) {
        write_error_line(OVError{std::move(parsed.error())});
        return 1;
    }
    // The request holds pointers to its strings, so `parsed` must stay alive until the mode has
    // run.
    const auto request = worker_protocol::read_request(*parsed);
    if (!request) return 2;

    // A separate engine, because the home and the history folder come from the request; without a
    // history the default below that home is used.
    OVMacEngine engine(*request->home, request->history != nullptr
                                           ? *request->history
                                           : *request->home + "/Library/Application Support/Orvane/History");
    engine.settings.emitter = read_worker_emitter(engine, 1);

    const std::string* mode = request->mode;
    const std::string& job = request->job;
    if (mode == nullptr) return 2;
    // Takes the parsed request itself, since it looks up the session id there and needs no path.
    if (*mode == worker_protocol::kProbeRecovery) return probe_recovery(engine, *parsed, job);
    if (*mode == worker_protocol::kProbe) return probe(engine, folder_path(*request->path), *request->kind);
    if (*mode == worker_protocol::kScan) {
        auto scanned = scan_mode(engine, *parsed, job, folder_path(*request->path), *request->kind);
        if (scanned) return 0;
        write_error_line(scanned.error());
        return 1;
    }
    return 2;
}

}  // namespace ov_native
