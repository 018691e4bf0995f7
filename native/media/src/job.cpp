// The compression job: inspect, digest, compress, verify, keep or drop, and
// exactly one final event. The input is only ever read.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <ov_base/os_error.hpp>
#include <ov_base/uuid.hpp>
#include <platform/fs/fs.hpp>

#include "internal.hpp"
#include "ov_media/media_engine.hpp"

namespace ov_media {
namespace {

namespace pc = platform::channel;
namespace pfs = platform::fs;

MediaError errno_error(int code) { return MediaError::message(ov_base::os_error_description(code)); }

// A cheap fingerprint of the input. The nanoseconds tell apart two writes within the same second
// that leave the size alike.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Always holds a value, which is why run dereferences it without a test.
Result<Stamp> stamp_of(const pfs::Status& status) {
    return Stamp{status.size, status.modified, status.modified_nanos};
}

// Makes every missing folder of `path`, entering each from "/" without
// following a link; answers the last one held open.
Result<pfs::UniqueFd> make_folder(const std::string& path) {
    auto folder = pfs::open_no_follow(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(errno_error(folder.error().value));
    std::size_t start = 0;
    // The walk for "/a//b" meets "", "a", "" and "b", and the empty names are skipped. After the
    // last name start is one past the size, which ends the loop.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        // A name that already exists is fine. If it is a link or not a folder, the open below
        // fails instead.
        if (auto made = pfs::make_directory_at(folder->get(), name, 0755); !made && made.error().value != EEXIST)
            return std::unexpected(errno_error(made.error().value));
        auto next = pfs::open_no_follow(folder->get(), name, O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(errno_error(next.error().value));
        folder = std::move(next);
    }
    return std::move(*folder);
}

pc::Value int64(std::uint64_t n) { return pc::Value::int64(static_cast<std::int64_t>(n)); }

// The tools run in "/", so a relative path is made whole first, lexically.
std::string absolute(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::error_code ec;
    auto whole = std::filesystem::absolute(path, ec);
    // Should the working directory be unknown, "clip.mp4" becomes "/clip.mp4", so the result
    // starts with a slash either way.
    return ec ? "/" + path : whole.string();
}

}  // namespace

// The state of one run. It holds references to run_body's own variables and must not outlive them.
// The input size, folder, output name and input record are members so that run_body can still
// clean up and report after run has returned early.
struct OrvaneMediaEngine::Body {
    const OrvaneMediaEngine& engine;
    Job& job;
    const std::string& input;
    const pc::Map& request;
    const Preset& preset;

    std::uint64_t input_bytes = 0;
    std::optional<pfs::UniqueFd> folder = std::nullopt;
    std::string output_name = {};  // the removal target in `folder`, when set
    MediaInfo input_info = {};

    Result<void> stop_check() {
        if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
        return {};
    }
    void progress(double fraction, std::string_view label) { engine.send(job, progress_event(fraction, label)); }

    // An absent, empty or non-string outputDirectory selects the folder under the configured home.
    std::string output_folder() const {
        if (const pc::Value* named = request.find("outputDirectory"))
            if (const std::string* text = named->get_string(); text != nullptr && !text->empty())
                return absolute(*text);
        return engine.options_.home + "/Library/Application Support/Orvane/Compressed";
    }

    // Returns the payload of the final event, or the first failure. Failures simply return: as
    // long as output_name is set, run_body removes the file, so a new step needs no cleanup of its
    // own. Long steps get a stop check after them so that a cancelled job does not begin the next
    // one.
    Result<pc::Map> run() {
        OV_MEDIA_TRY(stop_check());
        auto before = pfs::status_followed(input);
        if (!before) return std::unexpected(errno_error(before.error().value));
        if ((before->mode & S_IFMT) != S_IFREG || before->size < 1)
            return std::unexpected(MediaError::message("Choose a readable video file."));
        input_bytes = before->size;
        // Taken before the first inspection and digest, so a change at any point from here on is
        // measured against it.
        const Stamp first = *stamp_of(*before);

        auto inspected = inspect(input, false);
        if (!inspected) return std::unexpected(inspected.error());
        input_info = std::move(*inspected);
        progress(0.0, "Verifying the exact original before compression");
        auto input_digest = hash(input, job);
        if (!input_digest) return std::unexpected(input_digest.error());
        OV_MEDIA_TRY(stop_check());

        const std::string folder_path = output_folder();
        auto made = make_folder(folder_path);
        if (!made) return std::unexpected(made.error());
        folder = std::move(*made);
        std::optional<std::uint64_t> available;
        if (engine.options_.available_bytes) {
            available = engine.options_.available_bytes(folder_path);
        } else if (auto space = pfs::volume_space(folder->get(), "."); space && space->total_bytes != 0) {
            // a volume of no size (a file system that does not answer statfs) is unknown, not full
            available = space->available_bytes;
        }
        // The output is assumed to need up to the input's size, plus 32,000,000 bytes: an input of
        // 100,000,000 needs 132,000,000 free. When the free space is unknown the test is passed
        // over.
        if (available && *available < input_bytes + 32'000'000)
            return std::unexpected(MediaError::message(
                "Free enough temporary storage to create and verify a second video before compressing."));

        const auto uuid = ov_base::new_uuid();
        if (!uuid) return std::unexpected(MediaError::message("Unable to name the compressed video."));
        // Set before the encoder starts, so that a partly written file is removed if encoding
        // fails. The fresh UUID keeps jobs that share a folder apart.
        output_name = "orvane-" + *uuid + ".mp4";
        const std::string output = (folder_path.ends_with('/') ? folder_path : folder_path + "/") + output_name;
        progress(0.0, "Inspecting video and preserving the original");
        const bool tools = engine.ffmpeg_available();
        if (tools) {
            OV_MEDIA_TRY(engine.compress_ffmpeg(input, output, input_info, preset, job));
        } else {
            OV_MEDIA_TRY(engine.compress_fallback(output, input_info, preset, job));
        }
        OV_MEDIA_TRY(stop_check());

        progress(0.91, "Verifying every video and audio sample");
        // The marker is allowed here, since the output's own would otherwise have it skipped as
        // already compressed.
        auto output_info = inspect(output, true);
        if (!output_info) return std::unexpected(output_info.error());
        OV_MEDIA_TRY(verify(input_info, *output_info));
        if (engine.ffmpeg_available()) {
            const double duration = output_info->duration;
            // Called with the tool's output while it runs. Lines that carry no time give no
            // fraction and send no event.
            const LineHandler on_line = [&](std::string_view line) {
                if (auto fraction = decode_progress_fraction(line, duration))
                    progress(*fraction, "Verifying every video and audio sample");
            };
            auto decoded = engine.run("ffmpeg", decode_arguments(output), job, kMaxOutput, on_line);
            if (!decoded) return std::unexpected(decoded.error());
        } else {
            OV_MEDIA_TRY(decode(*output_info, job));
        }
        OV_MEDIA_TRY(stop_check());

        auto after = pfs::status_followed(input);
        if (!after) return std::unexpected(errno_error(after.error().value));
        // Compared before the second digest because it costs one status call, while the digest
        // reads the whole file. The digest is still needed for a change that left size and time as
        // they were.
        if (!(*stamp_of(*after) == first))
            return std::unexpected(
                MediaError::message("The original changed during compression. Keep the original and try again."));
        progress(0.99, "Checking that the original content is unchanged");
        auto again = hash(input, job);
        if (!again) return std::unexpected(again.error());
        if (*again != *input_digest)
            return std::unexpected(MediaError::message(
                "The original content changed during compression. Keep the original and try again."));

        auto written = pfs::status_at(folder->get(), output_name);
        if (!written) return std::unexpected(errno_error(written.error().value));
        const std::uint64_t output_bytes = written->size;
        auto output_digest = hash(output, job);
        if (!output_digest) return std::unexpected(output_digest.error());
        if (output_bytes == 0) return std::unexpected(MediaError::message("The compressed video is empty."));

        // The output must be at most 95% of the input, rounded down: 1,001 bytes give 950.95, so
        // 950 is kept and 951 is dropped.
        const auto limit = static_cast<std::uint64_t>(std::trunc(static_cast<double>(input_bytes) * 0.95));
        if (output_bytes > limit) {
            if (auto removed = pfs::unlink_at(folder->get(), output_name); !removed)
                return std::unexpected(errno_error(removed.error().value));
            // Cleared only after the removal succeeded; if it fails, the name stays set and
            // run_body tries once more.
            output_name.clear();
            return pc::Map{{"type", "complete"},
                           {"skipped", true},
                           {"inputBytes", int64(input_bytes)},
                           {"outputBytes", int64(output_bytes)},
                           {"reason", "Compression saved less than 5%. The original was kept; the generated copy was removed."}};
        }
        output_name.clear();
        return pc::Map{{"type", "complete"},
                       {"skipped", false},
                       {"path", output},
                       {"inputBytes", int64(input_bytes)},
                       {"outputBytes", int64(output_bytes)},
                       {"sha256", *output_digest},
                       {"inputSha256", *input_digest},
                       {"inputPath", input},
                       {"duration", output_info->duration},
                       {"width", output_info->width},
                       {"height", output_info->height},
                       {"engine", engine.ffmpeg_available() ? kEngineTools : kEngineFallback},
                       {"verified", true}};
    }
};

void OrvaneMediaEngine::run_body(const std::shared_ptr<Job>& job, std::string input, pc::Map request,
                                 const Preset& preset) {
    // Made absolute before Body takes its reference, so inspection, digests, tools and the final
    // event all use the same path.
    input = absolute(input);
    Body body{*this, *job, input, request, preset};
    auto outcome = body.run();
    // The outcome is looked at before the stop flag, so a cancel that arrives after the last check
    // still ends in "complete", and the file stays.
    if (outcome) {
        send(*job, std::move(*outcome));
    } else {
        // Removed through the folder held open, not by its path, and before the event goes out, so
        // the receiver does not find a partial file.
        if (!body.output_name.empty() && body.folder) (void)pfs::unlink_at(body.folder->get(), body.output_name);
        const MediaError& error = outcome.error();
        // Comes before the kind of error, because a step that was interrupted may return the
        // tool's or reader's own message instead of the cancelled one.
        if (job->is_stopped()) {
            send(*job, pc::Map{{"type", "cancelled"}, {"label", "Cancelled. Original kept."}});
        } else if (error.kind == MediaError::Kind::skipped) {
            // A skip arises in inspection, after input_bytes was set. Reporting the same size
            // twice shows that nothing was saved.
            send(*job, pc::Map{{"type", "complete"},
                               {"skipped", true},
                               {"reason", error.text},
                               {"inputBytes", int64(body.input_bytes)},
                               {"outputBytes", int64(body.input_bytes)}});
        } else {
            send(*job, pc::Map{{"type", "error"}, {"message", error.text}});
        }
    }
    // Never made here (the container is forced instead), but a record that
    // carries one still owns it.
    if (body.input_info.temporary_read_alias) (void)pfs::unlink_at(AT_FDCWD, *body.input_info.temporary_read_alias);
    // Last, so the identifier stays taken until the final event is out; a new job under the same
    // identifier cannot mix its events with this one's.
    finish(job->id);
}

}  // namespace ov_media
