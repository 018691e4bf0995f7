/*
 * Decides whether a file is fit for compression and gathers the properties that later steps
 * compare. An asset is opened first, its description then passes through a chain of refusals in
 * which the first broken rule picks the message, and on success the open asset travels on inside
 * the returned MediaInfo. An earlier compression is the one case answered as skipped rather than
 * as an error. The job uses the same path for its input and its output, and allows the marker only
 * for the output.
 */
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <ov_base/os_error.hpp>
#include <platform/fs/files.hpp>
#include <platform/media/media.hpp>

#include "ov_media/media_engine.hpp"

namespace ov_media {
namespace {

namespace pfs = platform::fs;
namespace pm = platform::media;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

MediaError refuse(const char* text) { return MediaError::message(text); }

}  // namespace

Result<ReadableAsset> OrvaneMediaEngine::readable_asset(const std::string& path) {
    ReadableAsset out;
    pm::OpenOptions options;
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // The dot must come after the last slash: "/a.b/clip" has no extension, while "/a/CLIP.MP4"
    // gives "mp4".
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? lower(path.substr(dot + 1)) : "";
    const bool named = extension == "mp4" || extension == "mov" || extension == "m4v" || extension == "avi" ||
                       extension == "mkv";
    if (!named) {
        // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer.
        auto file = pfs::open_following(path, O_RDONLY | O_NONBLOCK);
        if (!file) return std::unexpected(MediaError::message(ov_base::os_error_description(file.error().value)));
        char head[32];
        auto read = pfs::read_up_to(file->get(), std::span(head, sizeof head));
        if (!read) return std::unexpected(MediaError::message(ov_base::os_error_description(read.error().value)));
        const std::string_view bytes(head, *read);
        // An ISO media file opens with a box: four bytes of size, four of type, and for "ftyp"
        // four of brand. A file too short for a field gives an empty view, which matches none of
        // the names below.
        const std::string_view box = bytes.size() >= 8 ? bytes.substr(4, 4) : std::string_view();
        const std::string_view brand = bytes.size() >= 12 ? bytes.substr(8, 4) : std::string_view();
        if (box == "ftyp") {
            out.mime_type = brand == "qt  " ? "video/quicktime" : "video/mp4";
        } else if (box == "moov" || box == "mdat" || box == "wide") {
            out.mime_type = "video/quicktime";
        }
        // Both are the one ISO demuxer; forcing it keeps the probe from
        // guessing anything else.
        if (!out.mime_type.empty()) options.format = "mov";
    }
    // A file libav cannot open is an unreadable asset, judged by inspection.
    if (auto asset = pm::Asset::open(path, options)) out.asset = std::move(*asset);
    return out;
}

Result<MediaInfo> OrvaneMediaEngine::inspect_description(const pm::Description* description, bool allow_marker) {
    std::vector<const pm::Track*> video;
    std::vector<const pm::Track*> audio;
    bool protected_content = false;
    bool timed_metadata = false;
    if (description != nullptr) {
        for (const auto& track : description->tracks) {
            if (track.kind == pm::TrackKind::video) video.push_back(&track);
            if (track.kind == pm::TrackKind::audio) audio.push_back(&track);
            protected_content = protected_content || track.protected_content;
            timed_metadata = timed_metadata || track.timed_metadata;
        }
    }
    // A null description stands for an asset that could not be opened. A file with no video track
    // at all is refused here as well.
    if (description == nullptr || protected_content || video.size() != 1)
        return std::unexpected(refuse("This media is unreadable, protected, or has multiple video tracks. Its original is kept."));
    const pm::Track& track = *video.front();
    MediaInfo info;
    info.duration = description->duration;
    if (!std::isfinite(info.duration) || info.duration <= 0 || info.duration >= 86400)
        return std::unexpected(refuse("Unsupported video duration."));
    info.fps = track.frame_rate;
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A rate
    // of 59.94 passes and 120 does not.
    if (!(info.fps > 0 && info.fps <= 60.5))
        return std::unexpected(refuse("Slow-motion or high-frame-rate videos need a preservation workflow and are skipped."));
    for (const auto& edit : track.edits) {
        // An empty edit is only a gap with no source behind it, so it says nothing about playback
        // speed.
        if (edit.empty) continue;
        // The two lengths may differ by 1% of the source, or 0.01 s if that is more. Ten seconds
        // shown as 10.05 pass, as 0.1 is allowed; ten seconds stretched to 40 are refused.
        if (std::abs(edit.source_seconds - edit.target_seconds) > std::max(0.01, edit.source_seconds * 0.01))
            return std::unexpected(refuse("This video uses a time-mapped slow-motion edit and is skipped."));
    }
    if (timed_metadata)
        return std::unexpected(
            refuse("This video contains special timed metadata, such as Cinematic or spatial data, and is skipped."));
    if (contains_any(lower(track.format_text),
                     {"2084", "2100", "hlg", "dolby", "masteringdisplay", "contentlightlevel", "stereoscopic"}))
        return std::unexpected(refuse(
            "HDR, Dolby Vision, or spatial video is skipped to preserve its special playback information."));
    std::string metadata;
    for (const auto& value : description->metadata_values) {
        // The space keeps the end of one value and the start of the next from forming a searched
        // word together.
        if (!metadata.empty()) metadata.push_back(' ');
        metadata += value;
    }
    metadata = lower(metadata);
    if (contains_any(metadata, {"cinematic", "slowmotion", "spatial"}))
        return std::unexpected(refuse("Special-format video is skipped to preserve its original."));
    if (!allow_marker && metadata.find(kMarkerNeedle) != std::string::npos)
        return std::unexpected(
            MediaError::skipped("This video was already compressed by tarnwell. Repeated compression is skipped."));
    // The displayed rectangle: the natural size through the display matrix.
    const double w = track.width * track.sample_aspect;
    const double h = track.height;
    const double* m = track.transform;
    // These are the four corners of the frame after the matrix; its translation is left out
    // because only the extent counts. A quarter turn {0, 1, -1, 0} of 1920x1080 gives x from -1080
    // to 0 and y from 0 to 1920, so the displayed size is 1080x1920.
    const double xs[] = {0, m[0] * w, m[2] * h, m[0] * w + m[2] * h};
    const double ys[] = {0, m[1] * w, m[3] * h, m[1] * w + m[3] * h};
    const double width = *std::max_element(xs, xs + 4) - *std::min_element(xs, xs + 4);
    const double height = *std::max_element(ys, ys + 4) - *std::min_element(ys, ys + 4);
    // A size that is not a finite number is refused, never converted.
    if (!std::isfinite(width) || !std::isfinite(height) || std::round(width) < 16 || std::round(height) < 16 ||
        width > 1e6 || height > 1e6)
        return std::unexpected(refuse("Unsupported video dimensions."));
    // The limits above keep both values well within int, so the conversion cannot overflow.
    info.width = static_cast<int>(std::round(width));
    info.height = static_cast<int>(std::round(height));
    // No audio track at all is accepted and leaves the list empty with a count of zero. The list
    // is compared as a whole when the output is verified, so a change from stereo to mono fails.
    for (const auto* sound : audio) info.audio_channels.push_back(sound->channels);
    if (audio.size() >= 2 || std::any_of(info.audio_channels.begin(), info.audio_channels.end(),
                                         [](int channels) { return channels != 1 && channels != 2; }))
        return std::unexpected(refuse("Multi-track or surround audio is skipped to preserve the original sound."));
    info.audio_count = static_cast<int>(audio.size());
    info.bit_rate = track.bit_rate;
    return info;
}

Result<MediaInfo> OrvaneMediaEngine::inspect(const std::string& path, bool allow_marker) {
    auto readable = readable_asset(path);
    if (!readable) return std::unexpected(readable.error());
    // The pointer leads into the asset, so the asset is moved into the result only after the
    // description has been read.
    auto info = inspect_description(readable->asset ? &readable->asset->description() : nullptr, allow_marker);
    if (!info) return info;
    info->asset = std::move(readable->asset);
    info->temporary_read_alias = std::move(readable->temporary_read_alias);
    return info;
}

}  // namespace ov_media
