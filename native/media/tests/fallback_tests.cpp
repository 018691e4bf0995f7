/*
 * Tests the export that works without a tools folder, on real clips: a picture scaled down, an
 * encoder that does not exist and a cancel in mid-export. A shared helper takes an input through
 * inspection, export, a second inspection and verification, and returns the first error it meets.
 * It builds the engine anew from the settings on each run, so a test changes the settings or hooks
 * the events before it calls the helper.
 */
#include "media_fixture.hpp"

namespace om = ov_media;
using namespace media_test;

namespace {

// Gives text such as "640x360 20 s 30 fps, audio 2", so that a failed verification shows input and
// output side by side.
std::string describe(const om::MediaInfo& info) {
    std::ostringstream out;
    out << info.width << "x" << info.height << " " << info.duration << " s " << info.fps << " fps, audio";
    for (int channels : info.audio_channels) out << " " << channels;
    return out.str();
}

struct Exporting {
    Folder folder;
    Events events;
    om::MediaEngineOptions settings = options(std::nullopt, folder.path());

    // The input is inspected with false, which refuses a marked file, and the output with true,
    // because the export has marked it. The preset must be a known name, since find_preset gives
    // null for others.
    om::Result<om::MediaInfo> compress(const std::string& input, const char* preset, om::Job& job) {
        om::OrvaneMediaEngine engine(settings, events.emitter());
        auto info = om::OrvaneMediaEngine::inspect(input, false);
        if (!info) return std::unexpected(info.error());
        const std::string output = folder.at("out.mp4");
        auto done = engine.compress_fallback(output, *info, *om::find_preset(preset), job);
        if (!done) return std::unexpected(done.error());
        auto out = om::OrvaneMediaEngine::inspect(output, true);
        if (out) {
            auto verified = om::OrvaneMediaEngine::verify(*info, *out);
            if (!verified) return std::unexpected(om::MediaError::message(verified.error().text + " " + describe(*info) +
                                                                           " -> " + describe(*out)));
        }
        return out;
    }
};

TEST(Fallback, SmallFitsA2160pPictureInto1080pAndKeepsTheSound) {
    Exporting exporting;
    const std::string input = exporting.folder.at("uhd.mp4");
    // 3840x2160 halves to exactly 1920x1080, so both sides can be compared without allowing for
    // rounding.
    clip(input, {.seconds = 0.3, .width = 3840, .height = 2160, .fps = 10, .channels = 1});
    om::Job job("j");
    auto out = exporting.compress(input, "small", job);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->width, 1920);
    EXPECT_EQ(out->height, 1080);
    EXPECT_EQ(out->audio_channels, std::vector<int>{1});
    // The marker came first: as an input the copy is refused.
    EXPECT_EQ(om::OrvaneMediaEngine::inspect(exporting.folder.at("out.mp4"), false).error(),
              om::MediaError::skipped("This video was already compressed by tarnwell. Repeated compression is skipped."));
    EXPECT_TRUE(om::OrvaneMediaEngine::decode(*out, job));
}

TEST(Fallback, AnInputItCannotTakeIsRefusedWithoutAFile) {
    Exporting exporting;
    // Has to be set before compress, which builds the engine from it. The clip itself passes
    // inspection, so the refusal comes from the export.
    exporting.settings.video_encoder = "no-such-encoder";
    const std::string input = exporting.folder.at("in.mp4");
    clip(input, {.seconds = 0.3, .width = 64, .height = 48, .fps = 10, .audio = false});
    om::Job job("j");
    auto out = exporting.compress(input, "balanced", job);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Hardware video compression is unavailable for this file on this device.");
    EXPECT_FALSE(stdfs::exists(exporting.folder.at("out.mp4")));
}

TEST(Fallback, ACancelDuringTheExportEndsIt) {
    Exporting exporting;
    const std::string input = exporting.folder.at("long.mp4");
    clip(input, {.seconds = 20, .width = 640, .height = 360, .fps = 30});
    om::Job job("j");
    // Cancelling on this label makes sure that the export has begun; a job cancelled beforehand
    // would not show that a running export stops.
    exporting.events.on_event = [&](const pc::Map& event) {
        if (text(event, "label") == "Compressing locally with Apple media hardware") job.cancel();
    };
    const auto start = std::chrono::steady_clock::now();
    auto out = exporting.compress(input, "quality", job);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "Cancelled");
    // The time also covers the inspection of the input, as the clock starts before compress.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    const auto events = exporting.events.snapshot();
    ASSERT_FALSE(events.empty()) << "progress every quarter second";
}

}  // namespace
