// Compression jobs: a phone asks for a smaller copy of a ready transfer;
// the controller's compression makes it from the verified archived file,
// and a smaller result becomes a new ready transfer of that phone.

#include <cmath>

#include "archive_files.hpp"
#include "companion_host/host.hpp"
#include "companion_protocol/wire.hpp"
#include "ov_base/utf8.hpp"
#include "platform/ui/services.hpp"

namespace orvane::companion {

using nlohmann::json;
using wire::integer;
using wire::member;
using wire::text;

namespace {

// Counted in UTF-16 units, not bytes, by cut_to_units.
constexpr std::size_t kMaxLabelUnits = 120;

// A missing or non-string preset equals none of these and is refused, which makes the later
// conversion of the preset to a string certain to succeed.
bool known_preset(const json& value) {
    return value == json("quality") || value == json("balanced") || value == json("small");
}

// The first `units` UTF-16 code units of a UTF-8 text, never half a
// character.
std::string cut_to_units(const std::string& text, std::size_t units) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = ov_base::decode_utf8(text, i, cp);
        // Characters from U+10000 up take two UTF-16 units. With 119 of 120 units used, an emoji
        // costs 2 and would reach 121, so the text ends before it at 119.
        const std::size_t cost = cp >= 0x10000 ? 2 : 1;
        if (used + cost > units) break;
        used += cost;
        i += length;
    }
    return text.substr(0, i);
}

}  // namespace

// Checks the request, then runs create_job through _locked under the job's id. create_job waits
// between looking for that id and storing its record, so calling it directly could let two equal
// requests both start a job.
platform::ui::Task<nlohmann::ordered_json> CompanionHost::compress(json args, std::string peerId) {
    const json source = _owned(member(args, "id"), peerId);
    const json& preset = member(args, "preset");
    if (!known_preset(preset)) throw CompanionException("preset", "Unsupported compression preset.");
    if (member(source, "state") != json("ready"))
        throw CompanionException("not_ready", "Upload and verify the original first.");
    std::string jobId = _checkedId(member(args, "jobId"));
    std::string sourceId = member(source, "id").get<std::string>();
    // The action owns copies of its values, so it does not depend on this function's arguments,
    // and jobId can be moved into the call below.
    std::function<platform::ui::Task<nlohmann::ordered_json>()> action = [this, jobId, sourceId, preset = preset.get<std::string>(), peerId] {
        return create_job(jobId, sourceId, preset, peerId);
    };
    co_return co_await _locked<nlohmann::ordered_json>(std::move(jobId), std::move(action));
}

platform::ui::Task<nlohmann::ordered_json> CompanionHost::create_job(std::string jobId, std::string sourceId, std::string preset,
                                                                   std::string peerId) {
    // The phone chooses the job id, so asking again with the same source and preset returns the
    // existing record in whatever state it is, a failed one included, and starts nothing. Another
    // phone's id is answered as not found, which does not reveal that it exists.
    if (const json* existing = _manifests.find(jobId)) {
        if (member(*existing, "owner") != json(peerId)) throw CompanionException("not_found", "Transfer or job not found.");
        if (member(*existing, "sourceId") == json(sourceId) && member(*existing, "preset") == json(preset))
            co_return _publicManifest(*existing);
        throw CompanionException("conflict", "Compression job does not match.");
    }
    json job = {{"id", jobId}, {"owner", peerId}, {"sourceId", sourceId}, {"preset", preset}, {"state", "processing"}};
    // Saved before it is kept or started: a job that cannot be saved never runs.
    co_await _persist(job);
    // Stored before the task starts, since _compress and reportProgress look the job up by id.
    _manifests.put(jobId, job);
    // The task starts at once: it marks the job running before this returns.
    platform::ui::detach(_compress(jobId, sourceId));
    co_return _publicManifest(job);
}

// Makes a job folder, verifies the source, calls the compressor, checks its output and, if that is
// smaller, files it as a new transfer. Errors on the way are caught and end in a failed job
// record, since no caller waits for this detached task.
platform::ui::Task<> CompanionHost::_compress(std::string jobId, std::string sourceId) {
    // Set before the first wait; reportProgress ignores jobs that are not in this set.
    _running.insert(jobId);
    json result;
    std::optional<std::string> replacementId;
    bool skipped_by_callback = false;
    bool failed = false;
    try {
        const std::string archive = archive_folder();
        std::function<std::string()> make = [archive, jobId] { return archive_files::make_job_folder(archive, jobId); };
        const std::string work = co_await on_worker<std::string>(std::move(make));

        // The original is verified again now, although it was ready when the job was asked for, so
        // a damaged file is never given to the compressor.
        const std::string input = co_await resolveArchivePath(sourceId);
        const json* job = _manifests.find(jobId);
        if (job == nullptr) throw std::runtime_error("The job record is gone.");
        // The preset is read from the stored record, after the waits, and the output directory is
        // the job's own folder.
        const json request = {{"jobId", jobId}, {"inputPath", input}, {"outputDirectory", work}, {"preset", member(*job, "preset")}};
        if (!compressor) throw std::runtime_error("No compression is available.");
        const json answer = co_await compressor(request);

        if (member(answer, "skipped") == json(true)) {
            skipped_by_callback = true;
            result = {{"skipped", true}, {"reason", "No useful space savings; original retained."}};
        } else {
            const std::string* output = text(member(answer, "path"));
            if (output == nullptr) throw std::runtime_error("Compression callback must return a completed file.");
            // The path is the callback's word, so a worker tests it against the job folder and
            // measures the file before it is used.
            std::function<archive_files::Output()> check = [archive, jobId, path = *output] {
                return archive_files::check_output(archive, jobId, path);
            };
            const archive_files::Output checked = co_await on_worker<archive_files::Output>(std::move(check));
            if (!checked.inside) throw std::runtime_error("Output must be a regular file within the job directory.");

            // Named facts alone are taken over from the callback's answer; other fields are not
            // kept. Sizes and digests among them are provisional and are overwritten below with
            // the host's own values if a replacement is made.
            result = json::object();
            for (const char* fact : {"inputBytes", "inputSha256", "outputBytes", "sha256", "duration", "width", "height", "engine"})
                if (auto found = answer.find(fact); found != answer.end()) result[fact] = *found;

            const json* source = _manifests.find(sourceId);
            if (source == nullptr) throw std::runtime_error("The source record is gone.");
            // A copy, because the waits below could let the stored record change or go.
            const json original = *source;
            const auto original_size = integer(member(original, "size"));
            if (!original_size) throw std::runtime_error("The source record has no size.");
            // An empty output, or one exactly as large as the original, brings no replacement: for
            // an original of 1000 bytes, 999 passes and 1000 does not. The result is then replaced
            // as a whole by the skipped form.
            if (checked.size > 0 && checked.size < static_cast<std::uint64_t>(*original_size)) {
                const std::string id = platform::ui::uuid_v4();
                std::function<void()> copy = [archive, id, path = checked.path, length = checked.size] {
                    archive_files::copy_into_data(archive, id, path, length);
                };
                co_await on_worker<void>(std::move(copy));
                // The digest is taken from the copy in the data folder, so the new record
                // describes the bytes that will be served and not the file in the job folder.
                const std::string digest = co_await _fileDigest(_dataFile(json(id)));
                const std::int64_t length = static_cast<std::int64_t>(checked.size);
                const json* owner = _manifests.find(jobId);
                // Offset equals size, so the transfer stands as fully received. The owner comes
                // from the job record and the metadata from the original.
                json replacement = {{"id", id},
                                    {"owner", owner ? member(*owner, "owner") : json(nullptr)},
                                    {"name", "compressed.mp4"},
                                    {"size", length},
                                    {"offset", length},
                                    {"metadata", member(original, "metadata").is_null() ? json::object() : member(original, "metadata")},
                                    {"sha256", digest},
                                    {"state", "ready"},
                                    {"kind", "replacement"}};
                // Data first, then the saved record, then the one in memory: the replacement
                // cannot be seen as ready before its file and record exist.
                co_await _persist(replacement);
                _manifests.put(id, replacement);
                replacementId = id;
                result["inputBytes"] = *original_size;
                result["inputSha256"] = member(original, "sha256");
                result["outputBytes"] = length;
                result["sha256"] = digest;
                result["skipped"] = false;
                result["transferId"] = id;
            } else {
                result = {{"skipped", true}, {"reason", "No space savings; original retained."}};
            }
        }
    } catch (...) {
        // A flag is enough here, because co_await is not allowed inside a catch block and the
        // failed record still has to be saved.
        failed = true;
    }

    // The record as it stands now: progress reports changed it meanwhile.
    const json* kept = _manifests.find(jobId);
    // If the record has gone, a bare one with the id takes its place, so the outcome is still
    // recorded.
    json job = kept ? *kept : json{{"id", jobId}};
    // The result stays null if the failure came before the callback's answer was taken up; then no
    // "result" field is written.
    if (!result.is_null()) job["result"] = result;
    if (failed) {
        job["state"] = "failed";
        job["error"] = "Compression failed; original retained.";
    } else {
        job["state"] = "complete";
        if (replacementId) {
            job["resultId"] = *replacementId;
            job["outputTransferId"] = *replacementId;
        }
    }
    try {
        co_await _persist(job);
    } catch (...) {
        job["state"] = "failed";
        job["error"] = "Unable to save job receipt; original retained.";
        skipped_by_callback = false;
    }
    // Put in memory even when saving failed, so the job does not stay in "processing" there.
    // Leaving _running comes afterwards, and from then on late progress reports are dropped.
    _manifests.put(jobId, job);
    _running.erase(jobId);
    // The final state, "complete" or "failed", is also the event's name. An error text takes
    // precedence over the note about an already efficient video, and without either the state
    // itself is the message.
    const std::string state = job["state"].get<std::string>();
    std::string message = state;
    if (const std::string* error = text(member(job, "error")))
        message = *error;
    else if (skipped_by_callback)
        message = "Video already efficient; original retained.";
    _events.add(CompanionEvent{state, jobId, 0, 0, message});
}

// Reports for unknown, finished or no longer running jobs are dropped without an error. The values
// change the record in memory; nothing is saved here, but _compress starts its final record from
// them.
void CompanionHost::reportProgress(const std::string& jobId, const std::string& label, double progress) {
    const std::string id = _checkedId(json(jobId));
    json* record = _manifests.find(id);
    // NaN must be refused before the clamp, which would let it through, and it could not be
    // rounded to an integer below.
    if (record == nullptr || !_running.contains(id) || member(*record, "state") != json("processing") ||
        !std::isfinite(progress))
        return;
    const double limited = std::clamp(progress, 0.0, 1.0);
    const std::string stored = cut_to_units(label, kMaxLabelUnits);
    (*record)["progress"] = limited;
    (*record)["label"] = stored;
    // Progress is sent as whole millionths, in the event's two integer fields: 0.25 becomes 250000
    // of 1000000.
    _events.add(CompanionEvent{"compression", id, std::llround(limited * 1'000'000.0), 1'000'000, stored});
}

}  // namespace orvane::companion
