/*
 * Runs ffprobe and ffmpeg as child processes and works out whether and at what bit rate a video is
 * encoded again. One run spawns a tool, registers it in the job, polls its pipes into a Capture
 * and turns the end of the child into captured output or an error. compress_ffmpeg makes two such
 * runs: the first probes for video that must be skipped, the second encodes while progress lines
 * become events. Cancellation, the deadline and the capture bound are tested between polls, so a
 * run needs no thread of its own.
 */
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include <ov_base/os_error.hpp>
#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>

#include "ov_media/media_engine.hpp"
#include "internal.hpp"

namespace ov_media {
namespace {

namespace pp = platform::process;
namespace pfs = platform::fs;
using Clock = std::chrono::steady_clock;

constexpr const char* kProtocols = "file";
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kResourceLimit = "Media processing exceeded its resource limit.";
// The longest one wait lasts, and so roughly how late a cancel or the deadline is noticed while
// the tool is quiet.
constexpr std::chrono::milliseconds kPoll{50};
constexpr std::chrono::seconds kDrain{5};
// Counted in UTF-8 characters, not bytes, so the tail may be longer than 1200 bytes.
constexpr std::size_t kTailCharacters = 1200;

MediaError failure(std::string text) { return MediaError::message(std::move(text)); }

// What one run captured, with the line splitting of standard output.
struct Capture {
    // Bounds each buffer separately, not their sum.
    std::size_t max = 0;
    std::string output;
    std::string errors;
    // The start of a line whose newline has not arrived yet, carried over to the next chunk.
    std::string pending;
    bool overflow = false;
    // Borrowed from the caller of run. It may point to an empty function, which is why take_output
    // tests both the pointer and the function behind it.
    const OrvaneMediaEngine::LineHandler* progress = nullptr;

    // A chunk that would pass the bound is dropped whole and flagged. With max 10 and 8 bytes
    // held, 2 more fit exactly, while 3 more set overflow and leave the 8 as they are.
    void take_errors(std::string_view chunk) {
        if (errors.size() + chunk.size() > max)
            overflow = true;
        else
            errors.append(chunk);
    }
    void take_output(std::string_view chunk) {
        if (progress == nullptr || !*progress) {
            if (output.size() + chunk.size() > max)
                overflow = true;
            else
                output.append(chunk);
            return;
        }
        // Read line by line and not kept, so a long encode's progress never
        // reaches the bound; only a line that does not end does.
        pending.append(chunk);
        std::size_t start = 0;
        // Hands over each finished line without its newline. With pending "a=1\nb=2\nc" the
        // handler gets "a=1" and "b=2", start ends at 8, and the erase below leaves "c" for the
        // next chunk. A line that is not valid UTF-8 is passed on as an empty one.
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            const std::string_view line(pending.data() + start, newline - start);
            (*progress)(ov_base::valid_utf8(line) ? line : std::string_view());
        }
        pending.erase(0, start);
        if (pending.size() > max) {
            overflow = true;
            pending.clear();
        }
    }
};

// Reads what each open pipe has now; a pipe at its end is closed.
void drain(pp::Child& child, Capture& capture, bool& output_open, bool& errors_open) {
    // Shared by both pumps; each chunk is copied into the capture before the next read overwrites
    // it.
    char buffer[65536];
    const auto pump = [&](pp::UniqueFd& fd, bool& open, bool errors) {
        while (open) {
            auto got = pp::read_some(fd.get(), std::span(buffer, sizeof buffer));
            // A read has three outcomes: an error or zero bytes closes the pipe for good, an empty
            // optional means it is still open but has no data, and a count is a chunk to store. A
            // read error therefore looks like the end of the stream, and the exit status decides
            // the result.
            if (!got || (got->has_value() && **got == 0)) {
                open = false;
                fd.reset();
                return;
            }
            if (!got->has_value()) return;  // nothing more for now
            const std::string_view chunk(buffer, **got);
            if (errors)
                capture.take_errors(chunk);
            else
                capture.take_output(chunk);
        }
    };
    pump(child.output(), output_open, false);
    pump(child.errors(), errors_open, true);
}

// With with_exit the wait also wakes when the child ends, even if its pipes stay quiet. After the
// end the pidfd stays readable, so it has to be left out then, or each wait would return at once
// and the loop would spin.
std::vector<int> open_fds(pp::Child& child, bool output_open, bool errors_open, bool with_exit) {
    std::vector<int> fds;
    if (output_open) fds.push_back(child.output().get());
    if (errors_open) fds.push_back(child.errors().get());
    if (with_exit) fds.push_back(child.pidfd());
    return fds;
}

// The last characters of the error stream, or "unknown error" when it is not text.
std::string error_tail(const std::string& errors) {
    if (!ov_base::valid_utf8(errors)) return "unknown error";
    std::size_t start = errors.size();
    for (std::size_t count = 0; start > 0 && count < kTailCharacters; ++count) {
        // Steps back over continuation bytes, those of the form 10xxxxxx, so the cut never lands
        // inside a character. For a two-byte character C3 A9 the first step lands on A9, the test
        // sends it on to C3, and the pair counts as one.
        do --start;
        while (start > 0 && (static_cast<unsigned char>(errors[start]) & 0xC0) == 0x80);
    }
    return errors.substr(start);
}

// Accepts a line only if all that follows the key is one number: "out_time_us=1500000" gives
// 1500000, while "out_time_us=N/A" and other keys give nothing.
std::optional<double> microseconds_of(std::string_view line) {
    constexpr std::string_view key = "out_time_us=";
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    double value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The isfinite test is needed because from_chars also reads "inf" and "nan" as numbers.
    if (error != std::errc() || end != line.data() + line.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Lowers only ASCII letters, and only in the text, so the words must be passed in lower case.
bool mentions(const std::string& text, std::initializer_list<std::string_view> words) {
    std::string low = text;
    for (auto& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

}  // namespace

// Asks for JSON, which probe_shows_special_video parses. The "file:" prefix stops a path that
// begins with a dash or contains a colon from being taken for an option or another protocol.
std::vector<std::string> OrvaneMediaEngine::probe_arguments(const std::string& input) {
    return {"-v",           "error",      "-protocol_whitelist", kProtocols, "-format_whitelist", kFormats,
            "-show_streams", "-show_format", "-of",              "json",     "file:" + input};
}

// Encodes the first video track and whatever audio there is; the question mark lets a silent video
// through. Because of -n the output must not exist yet, or ffmpeg refuses to write it. Errors in
// the input end the encode instead of being passed over, and -progress writes to standard output
// the lines that run splits for its handler.
std::vector<std::string> OrvaneMediaEngine::encoder_arguments(const std::string& input, const std::string& output,
                                                              std::int64_t video_bit_rate, const Preset& preset) {
    return {"-v",         "error",       "-nostdin",   "-n",          "-xerror",
            "-err_detect", "explode",    "-protocol_whitelist", kProtocols, "-format_whitelist",
            kFormats,     "-i",          "file:" + input, "-map",     "0:v:0",
            "-map",       "0:a?",        "-map_metadata", "0",        "-c:v",
            "libx265",    "-x265-params", "log-level=error", "-b:v",   std::to_string(video_bit_rate),
            "-tag:v",     "hvc1",        "-pix_fmt",   "yuv420p",     "-fps_mode",
            "passthrough", "-c:a",       "aac",        "-b:a",        std::string(preset.audio_bit_rate),
            "-movflags",  "+faststart+use_metadata_tags", "-metadata", "comment=" + marker(preset.name),
            "-progress",  "pipe:1",      "-nostats",   "file:" + output};
}

// Decodes the same tracks that the encoder maps and throws the frames away through the null
// format, so only errors and progress lines come out.
std::vector<std::string> OrvaneMediaEngine::decode_arguments(const std::string& output) {
    return {"-v",       "error",  "-nostdin", "-xerror",  "-err_detect", "explode", "-protocol_whitelist",
            kProtocols, "-format_whitelist", kFormats, "-i", "file:" + output, "-map", "0:v:0",
            "-map",     "0:a?",   "-progress", "pipe:1",  "-nostats",    "-f",      "null",
            "-"};
}

// One marked stream is enough for true. Output that does not parse, or has no streams array, gives
// false.
bool OrvaneMediaEngine::probe_shows_special_video(std::string_view probe_output) {
    // Parsed, never searched as raw text: a file name may say anything.
    auto parsed = ov_json::parse_value(probe_output, {.max_bytes = kMaxOutput});
    if (!parsed || !parsed->is_object()) return false;
    const auto streams = parsed->find("streams");
    if (streams == parsed->end() || !streams->is_array()) return false;
    for (const auto& stream : *streams) {
        if (!stream.is_object()) continue;
        if (const auto t = stream.find("color_transfer"); t != stream.end() && t->is_string()) {
            const auto& transfer = t->get_ref<const std::string&>();
            // These are ffmpeg's names for the PQ and HLG transfer curves, the two used for HDR.
            if (transfer == "smpte2084" || transfer == "arib-std-b67") return true;
        }
        if (const auto t = stream.find("codec_tag_string"); t != stream.end() && t->is_string()) {
            if (mentions(t->get_ref<const std::string&>(), {"dvh1", "dvhe"})) return true;
        }
        const auto sides = stream.find("side_data_list");
        if (sides == stream.end() || !sides->is_array()) continue;
        for (const auto& side : *sides) {
            if (!side.is_object()) continue;
            const auto type = side.find("side_data_type");
            if (type == side.end() || !type->is_string()) continue;
            // Matched as parts of the text and regardless of case, so a longer name such as
            // "Mastering display metadata" is found too.
            if (mentions(type->get_ref<const std::string&>(), {"mastering display", "dovi", "dolby vision", "stereo 3d"}))
                return true;
        }
    }
    return false;
}

// Succeeds only if the tool ends with status 0, both pipes reach their end and nothing overflows.
// With a progress handler the returned string is empty, since the lines went to the handler
// instead.
Result<std::string> OrvaneMediaEngine::run(const std::string& tool, const std::vector<std::string>& arguments, Job& job,
                                           std::size_t max_output, const LineHandler& progress) const {
    if (!options_.resource_directory) return std::unexpected(failure("Bundled media tools unavailable."));
    if (job.is_stopped()) return std::unexpected(failure(kCancelled));
    pp::SpawnOptions spawn;
    spawn.program = *options_.resource_directory + "/" + tool;
    spawn.arguments = arguments;
    spawn.environment = pp::helper_environment();
    spawn.input = pp::Stdio::Null;
    spawn.output = pp::Stdio::Pipe;
    spawn.errors = pp::Stdio::Pipe;
    auto started = pp::spawn(spawn);
    if (!started) return std::unexpected(failure(ov_base::os_error_description(started.error().code)));
    // Shared with the job, so a thread that has copied job.process keeps the Child object alive
    // even if this function returns meanwhile.
    const auto child = std::make_shared<pp::Child>(std::move(*started));
    {
        const std::lock_guard guard(job.lock);
        job.process = child;
    }
    // Clears job.process on each way out, early returns included, so that no later cancel finds a
    // child that has already been dealt with.
    struct Unregister {
        Job& job;
        ~Unregister() {
            const std::lock_guard guard(job.lock);
            job.process.reset();
        }
    } unregister{job};
    // Stops the child before the error is returned, so the tool does not go on running after its
    // run has ended.
    const auto stop = [&](const char* text) {
        stop_process(*child);
        return std::unexpected(failure(text));
    };

    Capture capture;
    capture.max = max_output;
    capture.progress = &progress;
    bool output_open = true;
    bool errors_open = true;
    const auto deadline = Clock::now() + options_.tool_deadline;
    for (;;) {
        if (job.is_stopped()) return stop(kCancelled);
        // Overflow set by a drain is seen here on the next turn. If the child has ended in the
        // same turn, the loop is left first and the check after the final drain reports it.
        if (capture.overflow || Clock::now() > deadline) return stop(kResourceLimit);
        const auto fds = open_fds(*child, output_open, errors_open, true);
        (void)pp::wait_readable(fds, kPoll);
        drain(*child, capture, output_open, errors_open);
        // An error here means the state of the child is unknown, so it is stopped; an empty
        // optional means it is still running.
        auto exit = child->poll_exit();
        if (!exit) return stop(kResourceLimit);
        if (exit->has_value()) break;
    }
    // Ended: what it wrote is still in the pipes, unless a descendant holds them.
    const auto drain_deadline = Clock::now() + kDrain;
    while ((output_open || errors_open) && Clock::now() < drain_deadline) {
        const auto fds = open_fds(*child, output_open, errors_open, false);
        (void)pp::wait_readable(fds, kPoll);
        drain(*child, capture, output_open, errors_open);
    }
    auto status = child->wait();
    // A pipe still open after the drain time means the captured text may be incomplete, so the run
    // fails whatever the exit status was.
    if (output_open || errors_open) {
        child->kill();
        return std::unexpected(failure("Media diagnostics could not be drained safely."));
    }
    // Tested before the status, because a tool ended by a cancel would otherwise be reported as
    // failed processing.
    if (job.is_stopped()) return std::unexpected(failure(kCancelled));
    if (capture.overflow) return std::unexpected(failure("Media diagnostics exceeded the safe limit."));
    if (!status) return std::unexpected(failure(ov_base::os_error_description(status.error().code)));
    if (status->status() != 0) return std::unexpected(failure("Media processing failed: " + error_tail(capture.errors)));
    return std::move(capture.output);
}

// Leaves the output at the given path for the caller to check. A video that would gain too little
// comes back as a skipped error, distinct from a failure.
Result<void> OrvaneMediaEngine::compress_ffmpeg(const std::string& input, const std::string& output,
                                                const MediaInfo& info, const Preset& preset, Job& job) const {
    auto probe = run("ffprobe", probe_arguments(input), job, kMaxOutput, {});
    if (!probe) return std::unexpected(probe.error());
    if (probe_shows_special_video(*probe))
        return std::unexpected(
            failure("HDR, Dolby Vision, and spatial videos are skipped to preserve special playback information."));
    double source = info.bit_rate;
    // Written as a negation so that NaN takes this path as well as zero. The rate is then
    // estimated from the file size: 10,000,000 bytes over 10 s give 8,000,000 bits per second. The
    // duration must be above zero for this to make sense.
    if (!(source > 0)) {
        auto status = pfs::status_followed(input);
        if (!status) return std::unexpected(failure(ov_base::os_error_description(status.error().value)));
        source = static_cast<double>(status->size) * 8 / info.duration;
    }
    const double pixels = info.fps * info.width * info.height;
    // The largest of three rates wins. For 1920x1080 at 30 fps, 0.05 bits per pixel would ask for
    // 3,110,400; half of an 8,000,000 source asks for 4,000,000 and wins over that and the 350,000
    // floor.
    const double target = std::max({pixels * preset.bits_per_pixel, source * preset.share, 350'000.0});
    // Demands a saving of more than a tenth. A source of 380,000 is skipped, since the floor of
    // 350,000 is above 342,000.
    if (target >= 0.9 * source)
        return std::unexpected(MediaError::skipped(
            "This video is already compact for its resolution. Compressing again is unlikely to save useful space."));
    const double duration = info.duration;
    const LineHandler on_line = [&](std::string_view line) {
        const auto us = microseconds_of(line);
        if (!us) return;
        // Encoding fills the bar up to 0.9 and leaves the rest for the decode, which starts at
        // 0.91. At 30,000,000 microseconds of a 60 s video this gives 0.45; the clamp catches
        // times below zero or past the stated duration.
        const double fraction = std::clamp(*us / 1'000'000 / duration * 0.9, 0.0, 0.9);
        send(job, progress_event(fraction, "Compressing locally with VideoToolbox"));
    };
    auto encoded = run("ffmpeg", encoder_arguments(input, output, static_cast<std::int64_t>(target), preset), job,
                       kMaxOutput, on_line);
    if (!encoded) return std::unexpected(encoded.error());
    return {};
}

// Maps the decode onto 0.91 to 0.99: 30 s into a 60 s video gives 0.95. Without a usable duration
// it goes straight to 0.99, which also avoids a division by zero.
std::optional<double> decode_progress_fraction(std::string_view line, double duration) {
    const auto us = microseconds_of(line);
    if (!us) return std::nullopt;
    if (!(duration > 0)) return 0.99;
    return std::min(0.91 + (*us / 1'000'000 / duration) * 0.08, 0.99);
}

}  // namespace ov_media
