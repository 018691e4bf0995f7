/*
 * Tests what the engine accepts as input and the exact words with which it refuses the rest. Most
 * cases make a small clip, some then patch a few bytes of its MP4 boxes to get durations, edits or
 * rotations that would be slow or awkward to encode, and inspect the file. The last test skips
 * files and changes one fact at a time in a parsed description, which also pins the order of the
 * checks. Clips are often rewritten under the same name, so a patch has to follow the clip it
 * belongs to.
 */
#include <cmath>

#include <platform/media/media.hpp>

#include "media_fixture.hpp"

namespace om = ov_media;
namespace pm = platform::media;
using namespace media_test;

namespace {

using Engine = om::OrvaneMediaEngine;

// Compared whole with the engine's text, so a change of wording there has to be made here too.
const std::string kUnreadable = "This media is unreadable, protected, or has multiple video tracks. Its original is kept.";
const std::string kRate = "Slow-motion or high-frame-rate videos need a preservation workflow and are skipped.";
const std::string kAudio = "Multi-track or surround audio is skipped to preserve the original sound.";

// Half a second at 10 frames a second is five small frames, enough for tests in which the picture
// does not matter.
pmt::Clip tiny(double seconds = 0.5) { return {.seconds = seconds, .width = 64, .height = 48, .fps = 10, .audio = false}; }

// Folds both outcomes into one string, "passes" or the error's text, so a table can list them in a
// single column.
std::string refusal(const std::string& path, bool allow_marker = false) {
    auto info = Engine::inspect(path, allow_marker);
    return info ? "passes" : info.error().text;
}

TEST(ReadableAsset, NamedFilesOpenAsTheyAreOthersByTheirFirstBytes) {
    Folder folder;
    clip(folder.at("clip.MOV"), tiny());
    clip(folder.at("qt.mov"), tiny());
    clip(folder.at("iso.mp4"), tiny());
    std::filesystem::copy_file(folder.at("qt.mov"), folder.at("qt.dat"));
    std::filesystem::copy_file(folder.at("iso.mp4"), folder.at("iso.dat"));
    // An MP4 box starts with four bytes of size and four of type, so the type of the first box
    // stands at offset 4.
    std::string bytes = read_file(folder.at("iso.mp4"));
    ASSERT_EQ(bytes.substr(4, 4), "ftyp");
    bytes.replace(4, 4, "mdat");  // the same length, so every offset holds
    write_file(folder.at("mdat.dat"), bytes);
    // Six bytes hold the box size and only half of its type, too little to tell a container.
    write_file(folder.at("short.dat"), bytes.substr(0, 6));

    struct Case {
        const char* name;
        const char* mime;
        bool opens;
    };
    for (const auto& c : {Case{"clip.MOV", "", true}, Case{"qt.dat", "video/quicktime", true},
                          Case{"iso.dat", "video/mp4", true}, Case{"mdat.dat", "video/quicktime", true},
                          Case{"short.dat", "", false}}) {
        SCOPED_TRACE(c.name);
        // Two failures are kept apart: a missing file gives an error, while a file that is there
        // but cannot be opened as media gives a value with an empty asset. That is why the result
        // is asserted even for short.dat.
        auto readable = Engine::readable_asset(folder.at(c.name));
        ASSERT_TRUE(readable) << readable.error().text;
        EXPECT_EQ(readable->mime_type, c.mime);
        EXPECT_EQ(static_cast<bool>(readable->asset), c.opens);
        EXPECT_FALSE(readable->temporary_read_alias) << "the container is forced, never aliased";
    }
    EXPECT_EQ(refusal(folder.at("mdat.dat")), "passes");
    EXPECT_EQ(refusal(folder.at("short.dat")), kUnreadable);
    EXPECT_EQ(Engine::readable_asset(folder.at("missing.dat")).error().text, "No such file or directory");
}

TEST(Inspect, MeasuresAPlainClip) {
    Folder folder;
    clip(folder.at("a.mp4"), {.seconds = 1, .width = 320, .height = 240, .fps = 25, .channels = 1});
    auto info = Engine::inspect(folder.at("a.mp4"), false);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_NEAR(info->duration, 1.0, 0.05);
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->height, 240);
    EXPECT_DOUBLE_EQ(info->fps, 25);
    EXPECT_EQ(info->audio_count, 1);
    EXPECT_EQ(info->audio_channels, std::vector<int>{1});
    // The exact rate depends on the encoder, so only its sign is checked.
    EXPECT_GT(info->bit_rate, 0);
    EXPECT_TRUE(info->asset);
}

TEST(Inspect, FrameRatesAndAudioLayouts) {
    Folder folder;
    struct Case {
        const char* name;
        pmt::Clip clip;
        std::string expected;
    };
    // The limits show in pairs: 60 fps passes and 120 does not, two channels pass and six do not.
    // Mapping the one audio input twice makes the two-track file. The PQ case only tags the stream
    // with HDR colour values, so it is the tags that lead to the refusal.
    const std::vector<Case> cases = {
        {"60 fps", {.seconds = 0.3, .width = 64, .height = 48, .fps = 60, .audio = false}, "passes"},
        {"120 fps", {.seconds = 0.3, .width = 64, .height = 48, .fps = 120, .audio = false}, kRate},
        {"mono", {.seconds = 0.5, .width = 64, .height = 48, .fps = 10, .channels = 1}, "passes"},
        {"stereo", {.seconds = 0.5, .width = 64, .height = 48, .fps = 10, .channels = 2}, "passes"},
        {"5.1", {.seconds = 0.5, .width = 64, .height = 48, .fps = 10, .channels = 6}, kAudio},
        {"two tracks",
         {.seconds = 0.5, .width = 64, .height = 48, .fps = 10, .extra = {"-map", "0:v", "-map", "1:a", "-map", "1:a"}},
         kAudio},
        {"PQ",
         {.seconds = 0.5, .width = 64, .height = 48, .fps = 10, .audio = false,
          .extra = {"-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"}},
         "HDR, Dolby Vision, or spatial video is skipped to preserve its special playback information."},
        {"too small", {.seconds = 0.5, .width = 16, .height = 14, .fps = 10, .audio = false},
         "Unsupported video dimensions."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.at(std::string(c.name) + ".mp4");
        clip(path, c.clip);
        EXPECT_EQ(refusal(path), c.expected);
    }
}

TEST(Inspect, TheMarkerInAnyCaseIsSkippedOtherVersionsAreNot) {
    Folder folder;
    struct Case {
        const char* comment;
        bool skipped;
    };
    // The first two rows differ in case and in preset, and both are skipped, so neither counts;
    // the change from v1 to v2 alone lets a file through.
    for (const auto& c : {Case{"ORVANE COMPRESSED V1 BALANCED", true}, Case{"Orvane compressed v1 small", true},
                          Case{"Orvane compressed v2 small", false}}) {
        SCOPED_TRACE(c.comment);
        pmt::Clip spec = tiny();
        spec.extra = {"-metadata", std::string("comment=") + c.comment};
        clip(folder.at("m.mp4"), spec);
        auto info = Engine::inspect(folder.at("m.mp4"), false);
        if (c.skipped) {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error(), om::MediaError::skipped(
                                        "This video was already compressed by tarnwell. Repeated compression is skipped."));
        } else {
            EXPECT_TRUE(info) << info.error().text;
        }
        EXPECT_TRUE(Engine::inspect(folder.at("m.mp4"), true)) << "an output is checked with its marker";
    }
}

// The movie header's duration rewritten in place (version 0, 32-bit).
void set_movie_duration(const std::string& path, double seconds) {
    // Offsets count from the start of the box: size and type take 8 bytes, version and flags 4,
    // the two dates 4 each, which puts the timescale at 20 and the duration at 24. An ASSERT that
    // fails here leaves this helper, not the test that called it.
    std::string bytes = read_file(path);
    const auto at = find_box(bytes, "mvhd");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 8], 0) << "version 0 header";
    // The casts stop a byte of 0x80 or more from being sign-extended and spoiling the bytes above
    // it.
    const std::uint32_t timescale = (static_cast<unsigned char>(bytes[at + 20]) << 24) |
                                    (static_cast<unsigned char>(bytes[at + 21]) << 16) |
                                    (static_cast<unsigned char>(bytes[at + 22]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 23]);
    // The header counts in timescale units: at 1000 units a second, 86399.9 s is stored as
    // 86399900, which fits in 32 bits.
    put32(bytes, at + 24, static_cast<std::uint32_t>(std::llround(seconds * timescale)));
    write_file(path, bytes);
}

TEST(Inspect, DurationBelowOneDay) {
    Folder folder;
    struct Case {
        double seconds;
        std::string expected;
    };
    // The limit itself is refused and a tenth of a second less passes. The clip still holds half a
    // second of media, so the duration judged is the one in the header.
    for (const auto& c : {Case{86400, "Unsupported video duration."}, Case{86399.9, "passes"}}) {
        SCOPED_TRACE(c.seconds);
        clip(folder.at("d.mp4"), tiny());
        set_movie_duration(folder.at("d.mp4"), c.seconds);
        auto info = Engine::inspect(folder.at("d.mp4"), false);
        EXPECT_EQ(info ? "passes" : info.error().text, c.expected);
        if (info) {
            EXPECT_NEAR(info->duration, c.seconds, 1e-6);
        }
    }
}

// The first edit of the only track rewritten: it lasts `target` seconds and
// plays `source` seconds of media (through the edit's rate).
void set_edit(const std::string& path, double source, double target) {
    std::string bytes = read_file(path);
    const auto mvhd = find_box(bytes, "mvhd");
    const auto elst = find_box(bytes, "elst");
    ASSERT_NE(elst, std::string::npos) << "the clip has an edit list";
    ASSERT_EQ(bytes[elst + 8], 0) << "version 0 list";
    // Reads the low two bytes of the timescale only, so it must be below 65536. The length of an
    // edit is counted in the movie's timescale, not the track's.
    const auto timescale = static_cast<std::uint32_t>((static_cast<unsigned char>(bytes[mvhd + 22]) << 8) |
                                                      static_cast<unsigned char>(bytes[mvhd + 23]));
    // Box header, version and flags, and the entry count take 16 bytes. An entry is then the
    // length, the media start, left as it is, and the rate at offset 8.
    const std::size_t entry = elst + 16;
    put32(bytes, entry, static_cast<std::uint32_t>(std::llround(target * timescale)));
    // The rate is 16.16 fixed point, where 65536 is normal speed. Ten seconds of media stretched
    // to 10.2 give 10 / 10.2 * 65536, rounded to 64251.
    put32(bytes, entry + 8, static_cast<std::uint32_t>(std::llround(source / target * 65536)));
    write_file(path, bytes);
}

TEST(Inspect, TimeMappedEditsWithinOnePercentPass) {
    Folder folder;
    struct Case {
        double target;
        bool passes;
    };
    // Against 10 seconds of media, 10.09 is 0.9 percent off and passes, while 10.2 is 2 percent
    // off and is refused.
    for (const auto& c : {Case{10.0, true}, Case{10.09, true}, Case{10.2, false}}) {
        SCOPED_TRACE(c.target);
        pmt::Clip spec = tiny(10);
        spec.fps = 5;
        spec.extra = {"-use_editlist", "1"};
        clip(folder.at("e.mp4"), spec);
        set_edit(folder.at("e.mp4"), 10.0, c.target);
        // Read back first, so that a patch that missed its place fails here and is not taken for a
        // verdict of the inspection.
        const auto edits = pm::read_movie_boxes(folder.at("e.mp4")).value().edits;
        ASSERT_EQ(edits.size(), 1u);
        ASSERT_EQ(edits[0].size(), 1u);
        EXPECT_NEAR(edits[0][0].target_seconds, c.target, 1e-6);
        EXPECT_NEAR(edits[0][0].source_seconds, 10.0, 1e-3);
        EXPECT_EQ(refusal(folder.at("e.mp4")),
                  c.passes ? "passes" : "This video uses a time-mapped slow-motion edit and is skipped.");
    }
}

TEST(Inspect, APortraitTransformTurnsTheSize) {
    Folder folder;
    clip(folder.at("p.mp4"), {.seconds = 0.2, .width = 1920, .height = 1080, .fps = 10, .audio = false});
    std::string bytes = read_file(folder.at("p.mp4"));
    const auto tkhd = find_box(bytes, "tkhd");
    ASSERT_NE(tkhd, std::string::npos);
    // a b u / c d v / x y w of a quarter turn, after the fixed header fields.
    const std::uint32_t matrix[9] = {0, 0x00010000, 0, 0xFFFF0000, 0, 0, 1080u << 16, 0, 0x40000000};
    // The matrix of a version 0 header starts 48 bytes into the box: 8 of size and type, then 40
    // of fixed fields.
    for (int i = 0; i < 9; ++i) put32(bytes, tkhd + 8 + 40 + 4 * i, matrix[i]);
    write_file(folder.at("p.mp4"), bytes);
    auto info = Engine::inspect(folder.at("p.mp4"), false);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->width, 1080);
    EXPECT_EQ(info->height, 1920);
}

// The checks in their order on what a real clip described, one fact changed.
TEST(InspectDescription, EachRefusalInItsOrder) {
    Folder folder;
    clip(folder.at("c.mp4"), {.seconds = 1, .width = 64, .height = 48, .fps = 10});
    const auto asset = pm::Asset::open(folder.at("c.mp4")).value();
    struct Case {
        const char* name;
        std::function<void(pm::Description&)> change;
        std::string expected;
    };
    // Returns a reference, so a case changes the track inside the description it was given and not
    // a copy.
    const auto video = [](pm::Description& d) -> pm::Track& {
        for (auto& t : d.tracks)
            if (t.kind == pm::TrackKind::video) return t;
        throw std::runtime_error("no video");
    };
    // NaN compares false with every number, so a test written as "duration <= 0" would let it
    // through; the NaN rows guard against that. A frame rate of zero gets the same refusal as one
    // that is too high, and 60.5 still passes.
    const std::vector<Case> cases = {
        {"as made", [](pm::Description&) {}, "passes"},
        {"protected", [&](pm::Description& d) { video(d).protected_content = true; }, kUnreadable},
        {"two videos", [&](pm::Description& d) { d.tracks.push_back(video(d)); }, kUnreadable},
        {"no duration", [](pm::Description& d) { d.duration = std::nan(""); }, "Unsupported video duration."},
        {"zero duration", [](pm::Description& d) { d.duration = 0; }, "Unsupported video duration."},
        {"zero rate", [&](pm::Description& d) { video(d).frame_rate = 0; }, kRate},
        {"60.5 fps", [&](pm::Description& d) { video(d).frame_rate = 60.5; }, "passes"},
        {"timed metadata", [](pm::Description& d) { d.tracks.back().timed_metadata = true; },
         "This video contains special timed metadata, such as Cinematic or spatial data, and is skipped."},
        {"HLG", [&](pm::Description& d) { video(d).format_text = "transfer=hlg"; },
         "HDR, Dolby Vision, or spatial video is skipped to preserve its special playback information."},
        {"cinematic text", [](pm::Description& d) { d.metadata_values.push_back("A Cinematic take"); },
         "Special-format video is skipped to preserve its original."},
        {"a size of NaN", [&](pm::Description& d) { video(d).sample_aspect = std::nan(""); },
         "Unsupported video dimensions."},
        {"rate before metadata", [&](pm::Description& d) {
             // Two faults at once: the answer must be the one for the rate, which shows that it is
             // checked before the metadata text.
             video(d).frame_rate = 0;
             d.metadata_values.push_back("spatial");
         }, kRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change carries over into the next one.
        pm::Description description = asset->description();
        c.change(description);
        auto info = Engine::inspect_description(&description, false);
        EXPECT_EQ(info ? "passes" : info.error().text, c.expected);
    }
    // A null description is a valid argument and counts as unreadable media.
    EXPECT_EQ(Engine::inspect_description(nullptr, false).error().text, kUnreadable);
}

}  // namespace
