/*
 * Supplies the checks a compression job runs around its encode: a streamed SHA-256 of a file, a
 * comparison of input and output properties, and a decode of the output's video and audio samples.
 * It also holds the two ways of stopping work, cancelling a job from another thread and ending a
 * child process that may ignore SIGTERM. Cancellation is cooperative: Job::cancel sets the stopped
 * flag and stops the exporter, reader or child that the job has published under its lock, while
 * the loops here test the flag between steps.
 */
#include "ov_media/media_engine.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include <ov_base/hex.hpp>
#include <ov_base/os_error.hpp>
#include <platform/crypto/crypto.hpp>
#include <platform/fs/files.hpp>
#include <platform/media/media.hpp>
#include <platform/process/process.hpp>

namespace ov_media {
namespace {

namespace pfs = platform::fs;
namespace pm = platform::media;
namespace pp = platform::process;

MediaError system_error(int code) { return MediaError::message(ov_base::os_error_description(code)); }


bool running(const pp::Child& child) {
    auto exit = child.poll_exit();
    // A child that cannot be polled is treated as running, so it is killed.
    return !exit || !exit->has_value();
}

Result<void> decode_track(const pm::Asset& asset, const pm::Track& track, pm::SampleFormat format, Job& job) {
    auto created = pm::Reader::create(asset);
    if (!created) return std::unexpected(MediaError::message(created.error().text));
    const std::shared_ptr<pm::Reader> reader = std::move(*created);
    if (!reader->can_add_output(track, format) || !reader->add_output(track, format))
        return std::unexpected(MediaError::message(kUnableToVerify));
    {
        // Published under the lock before reading starts, so that a cancel from another thread can
        // reach the reader. A cancel that came earlier found no reader, but its flag is seen in
        // the loop below.
        const std::lock_guard guard(job.lock);
        job.reader = reader;
    }
    if (!reader->start_reading()) {
        const auto error = reader->error();
        return std::unexpected(MediaError::message(error ? error->text : kUnableToDecode));
    }
    std::size_t count = 0;
    for (;;) {
        const auto sample = reader->next_sample();
        // Tested before the sample is looked at, because cancelling the reader can also end the
        // samples. In the other order a cancelled read could be reported as an incomplete one.
        if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
        if (!sample) break;
        if (!sample->valid || !sample->data_ready) return std::unexpected(MediaError::message(kInvalidSample));
        ++count;
    }
    if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
    // Running out of samples does not prove success: the reader may have failed part way. Only a
    // completed status with at least one sample passes, so a track that holds nothing is refused
    // too.
    if (reader->status() != pm::ReaderStatus::completed || count == 0) {
        const auto error = reader->error();
        return std::unexpected(MediaError::message(error ? error->text : kIncomplete));
    }
    return {};
}

}  // namespace

void Job::cancel() {
    std::shared_ptr<pm::Exporter> running_export;
    std::shared_ptr<pp::Child> child;
    std::shared_ptr<pm::Reader> running_reader;
    {
        // The flag and the copies belong to one locked step. A worker that publishes its exporter
        // after this and then tests the flag sees the stop; one that published before is stopped
        // through the copy. The calls follow once the lock is released, and the shared pointers
        // keep the objects alive for them.
        const std::lock_guard guard(lock);
        stopped = true;
        running_export = exporter;
        child = process;
        running_reader = reader;
    }
    if (running_export) running_export->cancel();
    if (running_reader) running_reader->cancel_reading();
    // Through the pidfd: a child already reaped cannot pass it to another.
    if (child) (void)child->signal(SIGTERM);
}

Result<std::string> OrvaneMediaEngine::hash(const std::string& path, Job& job, const ChunkObserver& observer) {
    auto file = pfs::open_following(path, O_RDONLY);
    if (!file) return std::unexpected(system_error(file.error().value));
    platform::crypto::Sha256 digest;
    if (!digest.valid()) return std::unexpected(MediaError::message("SHA-256 is unavailable."));
    const auto buffer = std::make_unique_for_overwrite<char[]>(kHashChunk);
    if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
    for (;;) {
        auto read = pfs::read_up_to(file->get(), std::span(buffer.get(), kHashChunk));
        if (!read) return std::unexpected(system_error(read.error().value));
        // A read of zero bytes is the end of the file, so an empty file yields the digest of no
        // bytes rather than an error.
        if (*read == 0) break;
        if (!digest.update(std::string_view(buffer.get(), *read)))
            return std::unexpected(MediaError::message("SHA-256 is unavailable."));
        if (observer) observer(*read);
        if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
    }
    auto out = digest.finish();
    if (!out) return std::unexpected(MediaError::message("SHA-256 is unavailable."));
    return ov_base::to_hex(std::span<const std::uint8_t>(*out));
}

// Asks with SIGTERM, polls for up to the grace period, then kills what is left. The wait at the
// end runs on every path, so a child that exited by itself is collected as well.
void OrvaneMediaEngine::stop_process(pp::Child& child, std::chrono::milliseconds grace) {
    if (!child.reaped()) {
        if (running(child)) {
            (void)child.signal(SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + grace;
            while (running(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kStopPoll);
            // Not reaped yet, so the group id is still this child's.
            if (running(child)) child.kill();
        }
    }
    (void)child.wait();
}

Result<void> OrvaneMediaEngine::verify(const MediaInfo& s, const MediaInfo& o) {
    // Two frames of slack, never less than 0.2 s; a rate that is not a
    // positive number gives no frames to allow, so the 0.2 s holds. A
    // nanosecond more, so that 10.2 s against 10 s is the 0.2 s it reads as.
    const double frames = std::isfinite(s.fps) && s.fps > 0 ? 2.0 / s.fps : 0.0;
    // At 25 fps two frames are 0.08 s, so the 0.2 s floor applies; at 5 fps they are 0.4 s, which
    // is then the limit.
    const bool duration = std::abs(s.duration - o.duration) <= std::max(frames, 0.2) + 1e-9;
    // Only growth is limited, since a preset may scale the picture down; the shape is left to the
    // aspect test. From 1920x1080 (1.778), 1280x720 passes, while 1280x700 (1.829) is off by 0.051
    // and fails.
    const bool size = o.width <= s.width + 2 && o.height <= s.height + 2;
    const bool aspect = s.height > 0 && o.height > 0 &&
                        std::abs(static_cast<double>(s.width) / s.height - static_cast<double>(o.width) / o.height) <
                            0.03;
    const bool audio = o.audio_count == s.audio_count && o.audio_channels == s.audio_channels;
    const bool rate = std::abs(s.fps - o.fps) < 0.6;
    if (duration && size && aspect && audio && rate) return {};
    return std::unexpected(MediaError::message(kVerificationFailed));
}

// Decodes the first track of each kind, which is the only one when the record comes from inspect,
// as that refuses a second video or audio track. A kind without tracks is passed over, so a silent
// video needs only its picture decoded.
Result<void> OrvaneMediaEngine::decode(const MediaInfo& output, Job& job) {
    if (!output.asset) return std::unexpected(MediaError::message(kUnableToVerify));
    const std::pair<pm::TrackKind, pm::SampleFormat> kinds[] = {
        {pm::TrackKind::video, pm::SampleFormat::nv12_video_range},
        {pm::TrackKind::audio, pm::SampleFormat::linear_pcm},
    };
    for (const auto& [kind, format] : kinds) {
        const auto tracks = output.asset->tracks(kind);
        if (tracks.empty()) continue;
        if (auto decoded = decode_track(*output.asset, tracks.front(), format, job); !decoded) return decoded;
    }
    return {};
}

}  // namespace ov_media
