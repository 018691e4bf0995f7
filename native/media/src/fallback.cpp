// The platform exporter, for when the media tools are not in the bundle.
#include <semaphore>

#include <platform/media/media.hpp>

#include "ov_media/media_engine.hpp"

namespace ov_media {

namespace pm = platform::media;

Result<void> OrvaneMediaEngine::compress_fallback(const std::string& output, const MediaInfo& info,
                                                  const Preset& preset, Job& job) const {
    static constexpr const char* kUnavailable = "Hardware video compression is unavailable for this file on this device.";
    if (!info.asset) return std::unexpected(MediaError::message(kUnavailable));
    pm::ExportSettings settings;
    settings.output_path = output;
    settings.fit_width = preset.fit_width;
    settings.fit_height = preset.fit_height;
    settings.video_encoder = options_.video_encoder;
    settings.quality = preset.name == "quality" ? 22 : preset.name == "small" ? 30 : 27;
    // The preset holds thousands as text, and std::stoll stops at the first character that is not
    // a digit: "128k" would give 128, then 128000.
    settings.audio_bit_rate = std::stoll(std::string(preset.audio_bit_rate)) * 1000;
    // The marker first, ahead of the input's own items.
    settings.metadata.emplace_back("description", marker(preset.name));
    const auto exporter = pm::Exporter::create(info.asset, settings);
    if (!exporter) return std::unexpected(MediaError::message(kUnavailable));
    {
        const std::lock_guard guard(job.lock);
        job.exporter = exporter;
    }
    // Tested after publishing: an earlier cancel shows here, and a later one reaches the exporter
    // itself.
    if (job.is_stopped()) return std::unexpected(MediaError::message(kCancelled));
    // Shared with the callback, which may still be inside release when this function returns.
    auto ended = std::make_shared<std::binary_semaphore>(0);
    exporter->start([ended] { ended->release(); });
    const auto deadline = std::chrono::steady_clock::now() + options_.export_deadline;
    for (;;) {
        const bool signalled = ended->try_acquire_for(std::chrono::milliseconds(250));
        const bool stopped = job.is_stopped();
        if (signalled) {
            if (stopped) return std::unexpected(MediaError::message(kCancelled));
            if (exporter->status() == pm::ExportStatus::completed) return {};
            const auto error = exporter->error();
            return std::unexpected(
                MediaError::message(error ? error->text : "Apple media compression failed. The original is kept."));
        }
        // A stop or a passed deadline only requests the end. The loop goes on until the callback
        // signals, so the function does not return while the exporter may still be writing; after
        // a deadline the exporter's own status and error decide the result.
        if (stopped || std::chrono::steady_clock::now() > deadline) {
            exporter->cancel();
            continue;
        }
        // Export fills the first 0.9 of the bar, so half an export shows as 0.45; verification
        // continues from 0.91.
        send(job, progress_event(exporter->progress() * 0.9, "Compressing locally with Apple media hardware"));
    }
}

}  // namespace ov_media
