/*
 * Answers a probe request: it lists one folder and writes a single "access" line with the status
 * ready, missing or denied. A folder that cannot be listed is still an answer and yields an
 * Outcome; an Error comes back when the request names no path or the write fails.
 */
#include <ov_worker/probe.hpp>

#include <ov_json/record.hpp>

#include <ov_scan/probe.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace ov_worker {

// Builds the line with its keys in alphabetical order and a closing line feed. Text the writer
// cannot encode surfaces as ov_json::Failure, which run_probe catches.
std::string access_line(std::string_view job_id, std::string_view status, std::string_view reason,
                        const std::vector<std::string>& children) {
    ov_json::Writer w;
    w.begin_object();
    w.key("children");
    ov_json::Codec<std::vector<std::string>>::write(w, children);
    w.key("jobId");
    w.string(job_id);
    w.key("protocolVersion");
    w.unsigned_number(1);
    w.key("reason");
    w.string(reason);
    w.key("status");
    w.string(status);
    w.key("type");
    w.string("access");
    w.end_object();
    w.out.push_back('\n');
    return std::move(w.out);
}

std::expected<Outcome, Error> run_probe(const nlohmann::json& request, std::string_view job_id, int fd) {
    // Points into `request`, so nothing is copied; it stays null unless "location" is an object
    // whose "path" is a string.
    const std::string* path = nullptr;
    if (request.is_object()) {
        const auto location = request.find("location");
        if (location != request.end() && location->is_object()) {
            const auto found = location->find("path");
            if (found != location->end() && found->is_string()) path = &found->get_ref<const std::string&>();
        }
    }
    if (path == nullptr) return std::unexpected(Error{"Probe location required"});

    auto children = ov_scan::probe_directory(*path);
    std::string line;
    try {
        if (children) {
            line = access_line(job_id, "ready", kProbeReady, *children);
        } else {
            // NotFound alone becomes "missing"; every other kind of error is answered as "denied",
            // with the error's text as the reason.
            const bool missing = children.error().kind() == ov_scan::ErrorKind::NotFound;
            line = access_line(job_id, missing ? "missing" : "denied", children.error().text(), {});
        }
    } catch (const ov_json::Failure& failure) {
        // The probe refuses names that are not UTF-8, so only a message could get here.
        line = access_line(job_id, "denied", "Folder probe answer cannot be encoded", {});
    }
    // Taken after the line is complete, so the lock covers the write and not the folder listing.
    std::lock_guard lock(stdout_lock());
    if (const int error_number = write_all(fd, line); error_number != 0) return std::unexpected(os_error(error_number));
    return Outcome{};
}

}  // namespace ov_worker
