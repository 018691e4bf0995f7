#pragma once
// Media files opened and read back through libavformat and libavcodec, in
// the shape the media engine expects of a platform's asset reader: an asset
// lists its tracks; a reader decodes one track to a fixed sample format,
// tells for each sample whether it decoded cleanly, and ends with a status.
// Only local files are opened, and only as ISO media containers: a playlist
// or reference inside one can never pull in a URL or another file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// libav's description of a failure ("Invalid data found when processing
// input"), or the system's for an error number.
struct Error {
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

struct OpenOptions {
    std::string protocol_whitelist = "file";
    std::string format_whitelist = "mov,mp4,m4a,3gp,3g2,mj2";
    // A demuxer to use instead of probing (one of the whitelist); empty: probe.
    std::string format;
};

enum class TrackKind : std::uint8_t { video, audio, other };

struct Track {
    int index = -1;  // the stream's index in the container
    TrackKind kind = TrackKind::other;
    std::int64_t sample_count = 0;  // samples the container's index lists; 0 when unknown
    int width = 0;
    int height = 0;
    int channels = 0;
};

// An opened media file: its tracks as the container describes them. Every
// reader opens the file again, so an asset may be shared between threads.
class Asset {
public:
    // `path` is a plain file path; it is only ever passed as "file:" + path.
    static Result<std::shared_ptr<const Asset>> open(const std::string& path, const OpenOptions& options = {});

    const std::string& path() const noexcept { return path_; }
    const OpenOptions& options() const noexcept { return options_; }
    const std::vector<Track>& all_tracks() const noexcept { return tracks_; }
    std::vector<Track> tracks(TrackKind kind) const;

private:
    std::string path_;
    OpenOptions options_;
    std::vector<Track> tracks_;
};

// The decoded form a reader delivers: 4:2:0 bi-planar 8-bit ("420v") for
// video, packed signed 16-bit linear PCM ("lpcm") for audio.
enum class SampleFormat : std::uint8_t { nv12_video_range, linear_pcm };

enum class ReaderStatus : std::uint8_t { unknown, reading, completed, failed, cancelled };

struct Sample {
    bool valid = false;       // decoded without an error
    bool data_ready = false;  // converted to the output format
};

// Reads one track of an asset. One thread reads; any thread may cancel,
// which stops the read at the next packet (a read blocked in the file is
// interrupted too).
class Reader {
public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    static Result<std::shared_ptr<Reader>> create(const Asset& asset);

    // Whether the reader can decode `track` to `format`; only one output.
    bool can_add_output(const Track& track, SampleFormat format) const;
    // Opens the track's decoder; false when it cannot.
    bool add_output(const Track& track, SampleFormat format);
    bool start_reading();
    // The next decoded sample; none at the end of the track, on a read
    // error or after a cancel (the status tells which).
    std::optional<Sample> next_sample();
    void cancel_reading() noexcept;

    ReaderStatus status() const;
    std::optional<Error> error() const;

private:
    struct State;
    Reader();
    std::unique_ptr<State> state_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex status_lock_;
    ReaderStatus status_ = ReaderStatus::unknown;
    std::optional<Error> error_;

    void finish(ReaderStatus status, std::optional<Error> error = std::nullopt);
    static int interrupt(void* self);
};

}  // namespace platform::media
