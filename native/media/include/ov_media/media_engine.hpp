#pragma once
// The video compression engine's records and the checks a compression job
// runs on its input and output: the digest that stops on cancel, stopping a
// tool process, comparing the output's layout with the source's, and a full
// decode of the output's first video and first audio track.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/channel/value.hpp>

namespace platform::media {
class Asset;
class Reader;
class Exporter;
struct Description;
}  // namespace platform::media

namespace platform::process {
class Child;
}

namespace ov_media {

// A failure of the engine. `message` ends the job with an error event,
// `skipped` with a completion that skipped the video for that reason. Both
// carry the text the user sees; a failure of the system is a message with
// the system's text.
struct MediaError {
    enum class Kind : unsigned char { message, skipped };
    Kind kind = Kind::message;
    std::string text;

    static MediaError message(std::string text) { return {Kind::message, std::move(text)}; }
    static MediaError skipped(std::string text) { return {Kind::skipped, std::move(text)}; }
    const std::string& description() const noexcept { return text; }
    friend bool operator==(const MediaError&, const MediaError&) = default;
};

template <class T>
using Result = std::expected<T, MediaError>;

inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kVerificationFailed =
    "Verification found changed duration, orientation, frame rate, or audio. The original is kept.";
inline constexpr const char* kUnableToVerify = "Unable to verify the compressed media.";
inline constexpr const char* kUnableToDecode = "Unable to decode the compressed media.";
inline constexpr const char* kInvalidSample = "Invalid compressed media sample.";
inline constexpr const char* kIncomplete = "Incomplete compressed video or audio.";

// One accepted compression request. `lock` guards `stopped` and the three
// handles; the job body registers a handle before the work it stands for
// starts and reads `stopped` right after, so a cancel that came first is
// never missed.
struct Job {
    explicit Job(std::string id) : id(std::move(id)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    std::string id;
    std::mutex lock;
    bool stopped = false;  // set once by cancel, never cleared
    std::shared_ptr<platform::media::Exporter> exporter;
    std::shared_ptr<platform::process::Child> process;
    std::shared_ptr<platform::media::Reader> reader;

    bool is_stopped() {
        const std::lock_guard guard(lock);
        return stopped;
    }
    // Sets `stopped`, then stops whatever is registered (outside the lock):
    // an export and a reader at their next packet, a tool process with a
    // termination request.
    void cancel();
};

// What inspection measured of a video.
struct MediaInfo {
    std::shared_ptr<const platform::media::Asset> asset;
    std::optional<std::string> temporary_read_alias;
    double duration = 0;  // seconds
    int width = 0;        // displayed picture, after rotation
    int height = 0;
    double fps = 0;
    int audio_count = 0;
    std::vector<int> audio_channels;  // one per audio track, in order
    double bit_rate = 0;              // of the video track, bit/s
};

// The three compression presets, in the order they are offered.
struct Preset {
    std::string_view name;
    double bits_per_pixel;      // per pixel and frame, for the tools' target rate
    double share;               // of the source's video rate
    std::string_view audio_bit_rate;
    int fit_width;              // the exporter scales to fit this box; 0: never
    int fit_height;
};
inline constexpr std::array<Preset, 3> kPresets{{
    {"quality", 0.065, 0.72, "160k", 0, 0},
    {"balanced", 0.043, 0.5, "128k", 3840, 2160},
    {"small", 0.027, 0.32, "96k", 1920, 1080},
}};
// Exactly one of the names, letter case included; none otherwise.
const Preset* find_preset(std::string_view name) noexcept;

inline constexpr std::string_view kMarkerPrefix = "Orvane compressed v1 ";
// What recognition looks for, in lower-cased metadata text.
inline constexpr std::string_view kMarkerNeedle = "orvane compressed v1";
std::string marker(std::string_view preset);

// {"type": "progress", "progress": fraction, "label": label}.
platform::channel::Map progress_event(double fraction, std::string_view label);

inline constexpr const char* kEngineTools = "bundledFFmpegVideoToolbox";
inline constexpr const char* kEngineFallback = "AVFoundation";

struct MediaEngineOptions {
    // The folder with `ffmpeg` and `ffprobe`; none: the tools are unusable.
    std::optional<std::string> resource_directory;
    // The home folder; the default output folder is below it.
    std::string home;
    // Bytes an unprivileged writer may still use on the folder's volume;
    // none when that cannot be read. Empty: the volume's own figure.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> available_bytes;
    std::chrono::milliseconds tool_deadline{std::chrono::hours(4)};
    std::chrono::milliseconds export_deadline{std::chrono::hours(4)};
    // The exporter's video encoder (tests name one that does not exist).
    std::string video_encoder = "libx265";
};

// The fitting part of the opened file: the asset, the read alias (never
// made here: the sniffed container is forced instead) and the MIME type
// that was forced, empty when the file was opened as its name says.
struct ReadableAsset {
    std::shared_ptr<const platform::media::Asset> asset;
    std::optional<std::string> temporary_read_alias;
    std::string mime_type;
};

class OrvaneMediaEngine {
public:
    using Emit = std::function<void(platform::channel::Map event)>;
    using LineHandler = std::function<void(std::string_view line)>;

    static constexpr std::size_t kMaxOutput = 2'000'000;
    static constexpr std::size_t kMaxJobId = 128;
    static constexpr int kMaxJobs = 2;

    OrvaneMediaEngine(MediaEngineOptions options, Emit emit);
    ~OrvaneMediaEngine();
    OrvaneMediaEngine(const OrvaneMediaEngine&) = delete;
    OrvaneMediaEngine& operator=(const OrvaneMediaEngine&) = delete;

    // The bundle's `Resources/ffmpeg` beside the program's `MacOS` folder.
    static std::optional<std::string> default_resource_directory();

    platform::channel::Map capabilities() const;
    bool ffmpeg_available() const;
    // Validates a compress request, registers its job and starts its body.
    Result<void> start(const platform::channel::Map& arguments);
    void cancel(const std::string& job_id);
    // Hands one event of `job` to the emitter, with the job's own id.
    void send(const Job& job, platform::channel::Map payload) const;
    std::size_t running_jobs() const;

    // Opens a video, forcing the container its first bytes name when its
    // extension does not say; a header that cannot be read is the system's text.
    static Result<ReadableAsset> readable_asset(const std::string& path);
    static Result<MediaInfo> inspect(const std::string& path, bool allow_marker);
    // The ordered checks of inspection on what the container described
    // (none: it could not be read); the record comes without its asset.
    static Result<MediaInfo> inspect_description(const platform::media::Description* description, bool allow_marker);

    // One tool of the resources folder run to its end (see the source for
    // its bounds); answers its standard output.
    Result<std::string> run(const std::string& tool, const std::vector<std::string>& arguments, Job& job,
                            std::size_t max_output, const LineHandler& progress) const;
    Result<void> compress_ffmpeg(const std::string& input, const std::string& output, const MediaInfo& info,
                                 const Preset& preset, Job& job) const;
    // The fallback when the tools are missing: the platform exporter.
    Result<void> compress_fallback(const std::string& output, const MediaInfo& info, const Preset& preset,
                                   Job& job) const;

    // The argument lists of the tools, for a path each.
    static std::vector<std::string> probe_arguments(const std::string& input);
    static std::vector<std::string> encoder_arguments(const std::string& input, const std::string& output,
                                                      std::int64_t video_bit_rate, const Preset& preset);
    static std::vector<std::string> decode_arguments(const std::string& output);
    // Whether ffprobe's JSON shows HDR, Dolby Vision or stereoscopic video.
    static bool probe_shows_special_video(std::string_view probe_output);

    static constexpr std::size_t kHashChunk = 1'048'576;
    static constexpr std::chrono::milliseconds kStopGrace{2000};
    static constexpr std::chrono::milliseconds kStopPoll{20};

    // Told the size of each chunk that went into the digest.
    using ChunkObserver = std::function<void(std::size_t bytes)>;

    // The file's SHA-256 as 64 lower-case hex digits, read in chunks of at
    // most kHashChunk; "Cancelled" when the job stops before or between
    // chunks; an open or read failure is the system's text.
    static Result<std::string> hash(const std::string& path, Job& job, const ChunkObserver& observer = {});

    // Asks a running child to terminate, gives it `grace`, then kills it, and
    // reaps it. A child that has already ended is only reaped. Never signals
    // after the reap.
    static void stop_process(platform::process::Child& child, std::chrono::milliseconds grace = kStopGrace);

    // Whether the output kept the source's duration, picture, frame rate
    // and audio layout.
    static Result<void> verify(const MediaInfo& source, const MediaInfo& output);

    // Decodes every sample of the first video and then the first audio track
    // of the output; a kind without a track is passed over.
    static Result<void> decode(const MediaInfo& output, Job& job);

private:
    struct Body;
    void run_body(const std::shared_ptr<Job>& job, std::string input, platform::channel::Map request,
                  const Preset& preset);
    void reap_finished_threads();
    void finish(const std::string& job_id);

    MediaEngineOptions options_;
    Emit emit_;
    mutable std::mutex state_lock_;  // guards jobs_
    std::vector<std::pair<std::string, std::shared_ptr<Job>>> jobs_;
    std::mutex threads_lock_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> threads_;
};

}  // namespace ov_media
