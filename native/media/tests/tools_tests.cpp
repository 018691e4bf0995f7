/*
 * Tests the engine's tool steps one at a time, calling compress_ffmpeg and run directly with a Job
 * of the test's own and no whole job around them. Shell scripts take the place of ffmpeg and
 * ffprobe: one records its arguments and then acts out a success, a failure or a hang, the other
 * prints a prepared probe answer. The tests then read back the arguments, the events sent and the
 * error text.
 */
#include <signal.h>

#include "media_fixture.hpp"

namespace om = ov_media;
using namespace media_test;
using namespace std::chrono_literals;

namespace {

const std::string kLimit = "Media processing exceeded its resource limit.";
const std::string kHdr = "HDR, Dolby Vision, and spatial videos are skipped to preserve special playback information.";

// A tools folder whose ffmpeg records its arguments and answers with `body`.
struct Recording {
    // The engine is declared last so that it is destroyed first, before the recorder its emitter
    // points at and the folder that holds its scripts.
    Folder folder;
    Events events;
    std::unique_ptr<om::OrvaneMediaEngine> engine;

    explicit Recording(const std::string& probe_output = "{\"streams\": []}", const std::string& body = "exit 0\n",
                       std::chrono::milliseconds deadline = std::chrono::hours(4)) {
        write_file(folder.at("probe.out"), probe_output);
        // The arguments are written before `body` runs, so they are there even when the body fails
        // or is killed. The argv file is made by the script alone, so its absence proves that
        // ffmpeg was not started.
        auto settings = options(script_tools(folder,
                                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + folder.at("argv") + "\n" + body,
                                             "cat " + folder.at("probe.out") + "\n"),
                                folder.path());
        settings.tool_deadline = deadline;
        engine = std::make_unique<om::OrvaneMediaEngine>(std::move(settings), events.emitter());
    }
    std::vector<std::string> argv() {
        std::vector<std::string> out;
        std::istringstream in(read_file(folder.at("argv")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string bit_rate_argument() {
        const auto args = argv();
        const auto at = std::find(args.begin(), args.end(), "-b:v");
        return at == args.end() || at + 1 == args.end() ? "<none>" : *(at + 1);
    }
};

om::MediaInfo measured(double duration, int width, int height, double fps, double bit_rate) {
    om::MediaInfo info;
    info.duration = duration;
    info.width = width;
    info.height = height;
    info.fps = fps;
    info.bit_rate = bit_rate;
    return info;
}

TEST(CompressFFmpeg, TargetRateFloorAndAlreadyCompactRule) {
    struct Case {
        const char* name;
        om::MediaInfo info;
        const char* preset;
        std::uint64_t file_bytes;
        std::string bit_rate;  // "<skipped>" when the encoder must not run
    };
    // The balanced cases halve the input's rate. With no measured rate it comes from the size:
    // 12,500,000 bytes × 8 / 10 s = 10,000,000, halved to 5,000,000. The pixel case is 1920 × 1080
    // × 60 = 124,416,000 pixels a second at 0.065 bits each, 8,087,040. The same factor at 2160p60
    // would give 32,348,160, more than the input's own 20,000,000, and that case is skipped.
    const std::vector<Case> cases = {
        {"1080p30 at 10 Mbit/s", measured(10, 1920, 1080, 30, 10'000'000), "balanced", 1, "5000000"},
        {"2160p60 at 20 Mbit/s", measured(10, 3840, 2160, 60, 20'000'000), "quality", 1, "<skipped>"},
        {"rate from the size", measured(10, 64, 48, 10, 0), "balanced", 12'500'000, "5000000"},
        {"the floor", measured(10, 64, 48, 10, 1'000'000), "small", 1, "350000"},
        {"pixels win", measured(10, 1920, 1080, 60, 10'000'000), "quality", 1, "8087040"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording tools;
        const std::string input = tools.folder.at("in.mp4");
        write_file(input, "");
        // Sets the size without writing the data. It counts only where the bit rate is 0; the
        // other cases pass 1 byte, and their measured rate is used.
        std::filesystem::resize_file(input, c.file_bytes);
        om::Job job("j");
        auto done = tools.engine->compress_ffmpeg(input, tools.folder.at("out.mp4"), c.info, *om::find_preset(c.preset), job);
        if (c.bit_rate == "<skipped>") {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), om::MediaError::skipped("This video is already compact for its resolution. "
                                                            "Compressing again is unlikely to save useful space."));
            EXPECT_FALSE(std::filesystem::exists(tools.folder.at("argv"))) << "never encoded";
        } else {
            ASSERT_TRUE(done) << done.error().text;
            EXPECT_EQ(tools.bit_rate_argument(), c.bit_rate);
        }
    }
}

TEST(CompressFFmpeg, EncoderArgumentsNamePathsOnlyAsFiles) {
    Recording tools;
    write_file(tools.folder.at("-in.mp4"), "x");
    om::Job job("j");
    ASSERT_TRUE(tools.engine->compress_ffmpeg(tools.folder.at("-in.mp4"), tools.folder.at("out.mp4"),
                                              measured(10, 1920, 1080, 30, 10'000'000), *om::find_preset("small"), job));
    const auto args = tools.argv();
    const auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    EXPECT_EQ(*(input + 1), "file:" + tools.folder.at("-in.mp4"));
    EXPECT_EQ(args.back(), "file:" + tools.folder.at("out.mp4"));
    const auto protocols = std::find(args.begin(), args.end(), "-protocol_whitelist");
    const auto formats = std::find(args.begin(), args.end(), "-format_whitelist");
    // ffmpeg applies an option to the next file named after it, so both lists must stand before -i
    // to bind the input. A missing option is found as end(), which fails here too, before the
    // values after it are read.
    ASSERT_LT(protocols, input);
    ASSERT_LT(formats, input);
    EXPECT_EQ(*(protocols + 1), "file");
    EXPECT_EQ(*(formats + 1), "mov,mp4,m4a,3gp,3g2,mj2");
    for (const char* expected : {"libx265", "-n", "comment=Orvane compressed v1 small", "96k", "pipe:1", "hvc1"})
        EXPECT_NE(std::find(args.begin(), args.end(), expected), args.end()) << expected;
    EXPECT_EQ(std::find(args.begin(), args.end(), "-allow_sw"), args.end());

    // The probe and the decode open their input the same way.
    for (const auto& other : {om::OrvaneMediaEngine::probe_arguments("-in.mp4"),
                              om::OrvaneMediaEngine::decode_arguments("-in.mp4")}) {
        const auto named = std::find(other.begin(), other.end(), "file:-in.mp4");
        ASSERT_NE(named, other.end());
        EXPECT_LT(std::find(other.begin(), other.end(), "-protocol_whitelist"), named);
        EXPECT_LT(std::find(other.begin(), other.end(), "-format_whitelist"), named);
        // A bare name that starts with a hyphen would be read as an option, so it may appear only
        // behind the file: prefix.
        EXPECT_EQ(std::find(other.begin(), other.end(), "-in.mp4"), other.end());
    }
}

TEST(CompressFFmpeg, ProbeJsonDecidesSpecialVideoNotItsText) {
    struct Case {
        const char* name;
        std::string probe;
        bool refused;
    };
    // The refused cases carry their sign in a field that describes the stream: side data type,
    // colour transfer or codec tag. The last three have similar words in a file name, in a title
    // with broken UTF-8 and in text that is not JSON; an answer that cannot be parsed does not
    // stop the encode.
    const std::vector<Case> cases = {
        {"mastering display", R"({"streams":[{"side_data_list":[{"side_data_type":"Mastering Display Metadata"}]}]})", true},
        {"stereo", R"({"streams":[{"side_data_list":[{"side_data_type":"Stereo 3D"}]}]})", true},
        {"dolby record", R"({"streams":[{"side_data_list":[{"side_data_type":"DOVI configuration record"}]}]})", true},
        {"pq", R"({"streams":[{"color_transfer":"smpte2084"}]})", true},
        {"hlg", R"({"streams":[{"color_transfer":"arib-std-b67"}]})", true},
        {"dolby tag", R"({"streams":[{"codec_tag_string":"dvh1"}]})", true},
        {"a file's name", R"({"streams":[{"codec_name":"h264"}],"format":{"filename":"Stereo 3D trip.mp4"}})", false},
        {"not utf-8", "{\"streams\":[{\"title\":\"\xff\xfe mastering display\"}]}", false},
        {"not json", "stereo 3d mastering display", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording tools(c.probe);
        write_file(tools.folder.at("in.mp4"), "x");
        om::Job job("j");
        auto done = tools.engine->compress_ffmpeg(tools.folder.at("in.mp4"), tools.folder.at("out.mp4"),
                                                  measured(10, 1920, 1080, 30, 10'000'000), *om::find_preset("balanced"), job);
        EXPECT_EQ(done ? "encoded" : done.error().text, c.refused ? kHdr : "encoded");
    }
}

TEST(CompressFFmpeg, OnlyWellFormedProgressLinesMoveTheBar) {
    Recording tools("{}", "printf 'frame=3\\nout_time_us=N/A\\nout_time_us=500000\\nout_time_us=99000000\\nprogress=end\\n'\n");
    write_file(tools.folder.at("in.mp4"), "x");
    om::Job job("j");
    ASSERT_TRUE(tools.engine->compress_ffmpeg(tools.folder.at("in.mp4"), tools.folder.at("out.mp4"),
                                              measured(2, 1920, 1080, 30, 10'000'000), *om::find_preset("balanced"), job));
    const auto events = tools.events.snapshot();
    ASSERT_EQ(events.size(), 2u);
    // The encode owns the first 0.9 of the bar: 500,000 µs is 0.5 s of 2 s, a quarter, so 0.225.
    // The next value, 99 s, is past the end and is held at 0.9.
    EXPECT_EQ(*events[0].find("progress"), pc::Value(0.5 / 2 * 0.9));
    EXPECT_EQ(*events[1].find("progress"), pc::Value(0.9)) << "never past the encode's share";
    EXPECT_EQ(text(events[0], "label"), "Compressing locally with VideoToolbox");
    EXPECT_EQ(text(events[0], "jobId"), "j");
}

TEST(Run, ExitStatusAndItsErrorTail) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    std::string tail;
    for (int i = 0; i < 1200; ++i) tail += "\xc3\xa9";
    // The long case writes 300 x and then 1,200 two-byte characters, 2,700 bytes in all. Keeping
    // the last 1,200 characters drops every x; counting bytes would keep only 600 of the others.
    // Output that is not UTF-8 becomes "unknown error", while a killed tool that wrote nothing
    // leaves the text after the colon empty.
    const std::vector<Case> cases = {
        {"success", "printf 'out'\n", "out"},
        {"invalid UTF-8", "printf '\\377\\376' >&2; exit 1\n", "Media processing failed: unknown error"},
        {"a plain complaint", "echo 'no such codec' >&2; exit 1\n", "Media processing failed: no such codec\n"},
        {"the last 1,200 characters", "head -c 300 /dev/zero | tr '\\0' x >&2; i=0; while [ $i -lt 1200 ]; do printf '\\303\\251' >&2; i=$((i+1)); done; exit 3\n",
         "Media processing failed: " + tail},
        {"killed", "kill -9 $$\n", "Media processing failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording tools("{}", c.body);
        om::Job job("j");
        auto out = tools.engine->run("ffmpeg", {}, job, om::OrvaneMediaEngine::kMaxOutput, {});
        EXPECT_EQ(out ? *out : out.error().text, c.expected);
    }
}

TEST(Run, BoundsDeadlineAndMissingTools) {
    struct Case {
        const char* name;
        std::string body;
        std::chrono::milliseconds deadline;
        std::string expected;
    };
    // The size bound and the deadline give the same message, so the size cases get an hour and
    // their refusal can only come from the bound. 2,000,000 bytes pass and 2,000,001 in one
    // unended line do not. Complete lines are handed on and not counted, so 3,000,000 bytes of
    // them pass.
    const std::vector<Case> cases = {
        {"3,000,000 bytes of errors", "head -c 3000000 /dev/zero >&2; exec sleep 30\n", std::chrono::hours(1), kLimit},
        {"one unended line over the bound", "head -c 2000001 /dev/zero | tr '\\0' a; exec sleep 30\n", std::chrono::hours(1),
         kLimit},
        {"the deadline", "exec sleep 30\n", 200ms, kLimit},
        {"at the bound", "head -c 2000000 /dev/zero >&2; exit 0\n", std::chrono::hours(1), ""},
        {"hours of progress lines", "yes 'out_time_us=N/A' | head -c 3000000; exit 0\n", std::chrono::hours(1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording tools("{}", c.body, c.deadline);
        om::Job job("j");
        const auto start = std::chrono::steady_clock::now();
        // With a line callback the output goes to it and run returns an empty string, which is why
        // the passing cases expect "".
        auto out = tools.engine->run("ffmpeg", {}, job, om::OrvaneMediaEngine::kMaxOutput,
                                     [](std::string_view) {});
        EXPECT_EQ(out ? *out : out.error().text, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "stopped, not waited for";  // the sleeps last 30 s
        const std::lock_guard guard(job.lock);
        EXPECT_FALSE(job.process) << "unregistered";
    }
    // A tools folder without the program gives the system's error, while no folder at all gives
    // the engine's own sentence.
    Folder empty;
    om::OrvaneMediaEngine without(options(empty.path(), empty.path()), {});
    om::Job job("j");
    EXPECT_EQ(without.run("ffprobe", {}, job, 10, {}).error().text, "No such file or directory");
    om::OrvaneMediaEngine none(options(std::nullopt, empty.path()), {});
    EXPECT_EQ(none.run("ffprobe", {}, job, 10, {}).error().text, "Bundled media tools unavailable.");
    // The same call that failed on the missing program now answers "Cancelled", so a cancelled job
    // is noticed before that failure is reported.
    job.cancel();
    EXPECT_EQ(without.run("ffprobe", {}, job, 10, {}).error().text, "Cancelled");
}

}  // namespace
