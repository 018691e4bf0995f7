#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "paths.hpp"
#include "read_worker_mode.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
using nlohmann::json;

constexpr std::string_view kFlag = "--orvane-read-worker";
// Requests carry the scan's candidates and digests; far beyond any real one.
constexpr std::size_t kRequestLimit = std::size_t{1} << 30;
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
    if (!OVMacEngine::write_worker_output(*text, descriptor)) std::_Exit(kWriteFailed);
}

void write_error_line(const Error& error) {
    auto text = ov_json::dump(
        json{{"type", "error"}, {"message", error.description()}, {"issueKind", raw_text(inspection_kind(error))}});
    if (!text) return;
    text->push_back('\n');
    (void)OVMacEngine::write_worker_output(*text, 1);
}

Result<std::string> read_request(const std::string& path) {
    auto file = pfs::open_no_follow(AT_FDCWD, path, O_RDONLY);
    if (!file) return std::unexpected(system_failure("open " + path, file.error().value));
    std::string text;
    std::size_t filled = 0;
    for (;;) {
        if (text.size() - filled < 65'536) text.resize(std::max<std::size_t>(text.size() * 2, 1'048'576));
        auto read = pfs::read_up_to(file->get(), std::span(text.data() + filled, text.size() - filled));
        if (!read) return std::unexpected(system_failure("read " + path, read.error().value));
        filled += *read;
        if (filled > kRequestLimit) return std::unexpected(system_failure("read " + path, EFBIG));
        if (filled < text.size()) break;
    }
    text.resize(filled);
    return text;
}

const std::string* text_member(const json& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void access_line(OVMacEngine& engine, std::string_view status, std::string_view reason) {
    engine.emitter(json{{"type", "access"}, {"status", status}, {"reason", reason}});
}

Result<std::vector<std::string>> names_in(const std::string& path) {
    auto folder = pfs::open_directory_at(AT_FDCWD, path);
    if (!folder) return std::unexpected(system_failure("open " + path, folder.error().value));
    std::vector<std::string> names;
    if (auto listed = list_names(folder->get(), names); !listed)
        return std::unexpected(system_failure("read folder " + path, listed.error().value));
    return names;
}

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

int probe(OVMacEngine& engine, const std::string& path, const std::string& kind) {
    // A NUL would make the system describe another path.
    const auto status = path.find('\0') == std::string::npos
                            ? pfs::status_at(AT_FDCWD, path)
                            : pfs::Result<pfs::Status>(std::unexpected(pfs::Errno{EINVAL}));
    if (!status) {
        const bool missing = status.error().value == ENOENT;
        access_line(engine, missing ? "missing" : "denied", missing ? kMissing : kDenied);
        return 0;
    }
    const auto checked = kind == "analysis" || kind == "recovery" ? engine.check_inspection_path(path)
                                                                  : engine.check_path(path, false, false);
    if (!checked) {
        access_line(engine, "denied", checked.error().description());
        return 0;
    }
    if (!pfs::open_directory_at(AT_FDCWD, path)) {
        access_line(engine, "denied", kind == "analysis" ? kNeedsFullDiskAccess : kReviewAccess);
        return 0;
    }
    auto names = names_in(path);
    if (!names) {
        access_line(engine, "denied", names.error().description());
        return 0;
    }

    const bool filtered = kind == "analysis" || (kind == "known" && path.ends_with("/Library/Caches"));
    const bool containers = path.ends_with("/Library/Containers");
    const std::string support = std::string(paths::parent(paths::standardize(engine.history_directory)));
    json children = json::array();
    std::vector<std::string> skipped;
    for (const auto& name : *names) {
        // A name that is not UTF-8 cannot travel in the line without loss.
        if (!ov_base::valid_utf8(name)) continue;
        const std::string child = paths::join(path, name);
        auto accepted = [&] {
            if (!filtered) return true;
            const auto identity = OVIdentity::read(child);
            if (!identity) return false;
            if (!S_ISDIR(identity->mode)) return true;
            if (paths::standardize(child) == support) return true;
            if (!names_in(child)) return false;
            if (containers) {
                const std::string data = paths::join(child, "Data");
                const auto inner = OVIdentity::read(data);
                if (inner && S_ISDIR(inner->mode) && !names_in(data)) return false;
            }
            engine.emitter(json{{"type", "probeProgress"}, {"label", name}});
            return true;
        }();
        if (accepted)
            children.push_back(child);
        else
            skipped.push_back(name);
    }
    json line = {{"type", "access"}, {"status", "ready"}, {"storage", engine.storage(path)}, {"children", children}};
    if (!skipped.empty()) {
        line["reason"] = skipped_reason(skipped);
        line["skipped"] = skipped;
    }
    engine.emitter(line);
    return 0;
}

int probe_recovery(OVMacEngine& engine, const json& request) {
    engine.verify_recovery_access = false;
    const std::string* session = text_member(request, "sessionId");
    if (session == nullptr || !is_uuid_text(*session)) {
        write_error_line(OVError{kUnknownSession});
        return 1;
    }
    // The recovery history is not kept yet, so no session is known.
    write_error_line(OVError{kUnknownSession});
    return 1;
}

}  // namespace

std::function<void(const json&)> read_worker_emitter(OVMacEngine& engine, int descriptor) {
    // A finding leaves as the checkpoint that carries it.
    return [&engine, descriptor](const json& event) {
        const std::string* type = text_member(event, "type");
        const auto item = event.find("item");
        if (type != nullptr && *type == "finding" && item != event.end() && item->is_object()) {
            if (const std::string* id = text_member(*item, "id")) {
                auto checkpoint = engine.export_checkpoint(std::vector<std::string>{*id}, false);
                if (!checkpoint) return;
                if (engine.findings.contains(*id)) {
                    write_line(*checkpoint, descriptor);
                } else if (const std::string* action = text_member(*item, "action"); action && *action == "none") {
                    (*checkpoint)["items"] = json::array({json{{"item", *item}}});
                    write_line(*checkpoint, descriptor);
                }
                return;
            }
        }
        write_line(event, descriptor);
    };
}

std::int32_t OVMacEngine::run_read_worker(std::span<const std::string> arguments) {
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
    const json& request = *parsed;
    if (!request.is_object()) return 2;
    const std::string* home = text_member(request, "home");
    const auto location = request.find("location");
    if (home == nullptr || location == request.end() || !location->is_object()) return 2;
    const std::string* path = text_member(*location, "path");
    const std::string* kind = text_member(*location, "kind");
    if (path == nullptr || kind == nullptr) return 2;
    const std::string* history = text_member(request, "history");
    const std::string* job_text = text_member(request, "jobId");
    const std::string job = job_text != nullptr ? *job_text : "read-worker";
    const std::string* mode = text_member(request, "mode");

    OVMacEngine engine(*home, history != nullptr ? *history : *home + "/Library/Application Support/Orvane/History");
    engine.emitter = read_worker_emitter(engine, 1);
    engine.reset_scan(job);

    if (mode == nullptr) return 2;
    if (*mode == "probeRecovery") return probe_recovery(engine, request);
    if (*mode == "probe") {
        // The location is a folder URL: its path has no trailing separator.
        std::string folder = *path;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return probe(engine, folder, *kind);
    }
    if (*mode == "scan") {
        // The scanners of a prepared scan do not run in a worker yet.
        write_error_line(OVError{"Scan worker is unavailable"});
        return 1;
    }
    return 2;
}

}  // namespace ov_native
