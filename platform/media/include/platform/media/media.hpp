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
#include <functional>
#include <thread>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ov_base {
class UniqueFd;
}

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

// One entry of a track's edit list, in seconds: how much of the media it
// plays (source) over how long (target). An empty edit plays nothing.
struct Edit {
    bool empty = false;
    double source_seconds = 0;
    double target_seconds = 0;
};

struct Track {
    int index = -1;  // the stream's index in the container
    TrackKind kind = TrackKind::other;
    std::int64_t sample_count = 0;  // samples the container's index lists; 0 when unknown
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string codec_tag;     // the sample entry's four characters
    double frame_rate = 0;     // nominal (average) frames per second; 0 when unknown
    double bit_rate = 0;       // of this track's samples, bit/s; 0 when unknown
    double sample_aspect = 1;  // pixel width over height
    // The display matrix's a, b, c, d (x' = a x + c y, y' = b x + d y).
    double transform[4] = {1, 0, 0, 1};
    // Lower-case words for the colour and side data a plain re-encode would
    // lose: "transfer=smpte2084" (or "hlg"), "primaries=…", "masteringdisplay",
    // "contentlightlevel", "dolby", "stereoscopic".
    std::string format_text;
    bool protected_content = false;  // encrypted samples
    bool timed_metadata = false;     // a data track other than a timecode
    std::vector<Edit> edits;         // from the track's own edit list
};

// What the container says of the whole file.
struct Description {
    double duration = 0;  // the movie's duration in seconds; NaN when unknown
    std::vector<std::string> metadata_values;  // text of each metadata item, in order
    std::vector<Track> tracks;
};

// An opened media file: its tracks as the container describes them. The
// file is opened once, without following a link at its last component and
// without waiting on a FIFO, and must be a regular file; every reader reads
// that same descriptor at positions of its own, so an asset may be shared
// between threads.
class Asset {
public:
    static Result<std::shared_ptr<const Asset>> open(const std::string& path, const OpenOptions& options = {});

    const std::string& path() const noexcept { return path_; }
    const std::shared_ptr<const ov_base::UniqueFd>& file() const noexcept { return file_; }
    const OpenOptions& options() const noexcept { return options_; }
    const std::vector<Track>& all_tracks() const noexcept { return description_.tracks; }
    std::vector<Track> tracks(TrackKind kind) const;
    const Description& description() const noexcept { return description_; }

private:
    std::string path_;
    std::shared_ptr<const ov_base::UniqueFd> file_;
    OpenOptions options_;
    Description description_;
};

// The movie header's duration and each track's edit list, read from the
// file's own boxes (at most `limit` bytes of the movie box).
struct MovieBoxes {
    double duration = 0;  // NaN when there is no movie header
    std::vector<std::vector<Edit>> edits;  // one list per track, in track order
};
// The path is opened as an asset's file is.
Result<MovieBoxes> read_movie_boxes(const std::string& path, std::size_t limit = 64u << 20);
Result<MovieBoxes> read_movie_boxes(int fd, std::size_t limit = 64u << 20);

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

// Re-encodes an asset into a new MPEG-4 file: its first video track as
// HEVC scaled to fit a box (never enlarged), its first audio track as AAC,
// the given metadata items first and then the asset's own. The export runs
// on a thread of its own; any thread may cancel it.
struct ExportSettings {
    std::string output_path;  // created anew; an existing file is refused
    int fit_width = 0;        // 0: the picture keeps its size
    int fit_height = 0;
    std::string video_encoder = "libx265";
    int quality = 27;  // the encoder's constant rate factor
    std::int64_t audio_bit_rate = 128'000;
    std::vector<std::pair<std::string, std::string>> metadata;
};

enum class ExportStatus : std::uint8_t { waiting, exporting, completed, failed, cancelled };

class Exporter {
public:
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    // None when the asset's tracks cannot be decoded or the encoders are missing.
    static std::shared_ptr<Exporter> create(std::shared_ptr<const Asset> asset, ExportSettings settings);

    // Starts the export; `completion` runs on the export's thread when it ends.
    void start(std::function<void()> completion);
    double progress() const noexcept;  // 0 to 1
    ExportStatus status() const;
    std::optional<Error> error() const;
    void cancel() noexcept;

private:
    struct State;
    Exporter();
    void run();

    std::shared_ptr<const Asset> asset_;
    ExportSettings settings_;
    std::unique_ptr<State> state_;
    std::atomic<bool> cancelled_{false};
    std::atomic<double> progress_{0};
    mutable std::mutex status_lock_;
    ExportStatus status_ = ExportStatus::waiting;
    std::optional<Error> error_;
    std::function<void()> completion_;
    std::thread thread_;
};

}  // namespace platform::media
