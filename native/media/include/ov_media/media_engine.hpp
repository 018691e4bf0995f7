#pragma once
// The video compression engine's records and the checks a compression job
// runs on its input and output: the digest that stops on cancel, stopping a
// tool process, comparing the output's layout with the source's, and a full
// decode of the output's first video and first audio track.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {
class Asset;
class Reader;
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
    std::shared_ptr<platform::process::Child> process;
    std::shared_ptr<platform::media::Reader> reader;

    bool is_stopped() {
        const std::lock_guard guard(lock);
        return stopped;
    }
    // Sets `stopped`, then stops whatever is registered (outside the lock):
    // a reader at its next packet, a tool process with a termination request.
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

class OrvaneMediaEngine {
public:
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
};

}  // namespace ov_media
