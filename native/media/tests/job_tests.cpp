/*
 * Runs whole compression jobs on a real engine and checks what each leaves behind: its final
 * event, the files in the output folder, the labels it sent and the processes still alive. The
 * fixture makes a fresh clip and a home in a temporary folder for every test. A test first builds
 * an engine with real tools, scripts or no tools, then sends requests and compares the answers
 * with the disk. One event recorder serves all engines of a test, so events add up across jobs.
 */
#include <openssl/sha.h>

#include <ov_base/hex.hpp>

#include "media_fixture.hpp"
#include "platform/fs/testing.hpp"

namespace om = ov_media;
namespace pfs = platform::fs;
using namespace media_test;

namespace {

// Hashes the bytes on disk apart from the engine, so a checksum in an event is compared with an
// independent result.
std::string sha256_of_file(const std::string& path) {
    const std::string bytes = read_file(path);
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return ov_base::to_hex(std::span<const std::uint8_t>(out, sizeof out));
}

// The children of this process, from every thread's list.
std::vector<std::string> children() {
    std::vector<std::string> out;
    std::error_code ec;
    // Linux lists a child under the thread that started it, so a tool started by a worker thread
    // is found only by reading every task. A child that has ended stays listed until it is waited
    // for, so the list also shows unreaped ones.
    for (const auto& task : stdfs::directory_iterator("/proc/self/task", ec)) {
        std::istringstream in(read_file(task.path().string() + "/children"));
        for (std::string pid; in >> pid;) out.push_back(pid);
    }
    return out;
}

class CompressionJob : public ::testing::Test {
protected:
    void SetUp() override {
        input = folder.at("in.mp4");
        // Lossless video, so there is room to save.
        clip(input, {.seconds = 1, .width = 160, .height = 120, .extra = {"-qp", "0"}});
        home = folder.at("home");
        stdfs::create_directories(home);
    }
    // Replaces the engine of earlier jobs. `available` is taken as it stands now, so a test sets
    // it before this call.
    void make_engine(std::optional<std::string> tools) {
        auto settings = options(std::move(tools), home);
        settings.available_bytes = available;
        engine = std::make_unique<om::OrvaneMediaEngine>(std::move(settings), events.emitter());
    }
    // Runs one job to its final event.
    pc::Map compress(pc::Map request) {
        // The recorder keeps the finals of earlier jobs, so the new one is found by position: with
        // one final so far, this waits for two and returns finals[1]. That holds only while no
        // other job is running.
        const std::size_t before = events.finals(0).size();
        if (!request.contains("jobId")) request.set("jobId", "job-" + std::to_string(++count));
        if (!request.contains("inputPath")) request.set("inputPath", input);
        auto started = engine->start(request);
        if (!started) return pc::Map{{"type", "refused"}, {"message", started.error().text}};
        auto finals = events.finals(before + 1);
        // The final event comes before the job leaves the registry. Waiting here keeps the next
        // job, and checks of folders and processes, from meeting a job that is still ending.
        EXPECT_TRUE(idle(*engine));
        return finals.size() > before ? finals[before] : pc::Map{{"type", "timeout"}};
    }
    std::string default_folder() const { return home + "/Library/Application Support/Orvane/Compressed"; }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& e : events.snapshot())
            if (text(e, "type") == "progress") out.push_back(text(e, "label"));
        return out;
    }

    // The order matters: members are destroyed from the last to the first, so the engine goes
    // before the recorder its emitter points at and before the folder its jobs use.
    Folder folder;
    std::string input;
    std::string home;
    Events events;
    std::function<std::optional<std::uint64_t>(const std::string&)> available;
    std::unique_ptr<om::OrvaneMediaEngine> engine;
    int count = 0;
};

TEST_F(CompressionJob, InputsThatAreNoVideoMakeNoOutputFolder) {
    make_engine(real_tools(folder));
    write_file(folder.at("empty.mp4"), "");
    struct Case {
        std::string path;
        std::string message;
    };
    // The folder and the empty file exist but hold no video, so they get the engine's own
    // sentence; the missing file gets the system's text for ENOENT.
    for (const auto& c : {Case{folder.path(), "Choose a readable video file."},
                          Case{folder.at("empty.mp4"), "Choose a readable video file."},
                          Case{folder.at("missing.mp4"), "No such file or directory"}}) {
        SCOPED_TRACE(c.path);
        const auto event = compress({{"inputPath", c.path}});
        EXPECT_EQ(text(event, "type"), "error");
        EXPECT_EQ(text(event, "message"), c.message);
    }
    EXPECT_FALSE(stdfs::exists(home + "/Library")) << "no output folder";
}

TEST_F(CompressionJob, RetainedResultInTheDefaultFolderThenItsCopyIsSkipped) {
    make_engine(real_tools(folder));
    const auto input_bytes = static_cast<std::int64_t>(stdfs::file_size(input));
    const auto event = compress({{"outputDirectory", ""}, {"preset", "small"}});
    ASSERT_EQ(text(event, "type"), "complete") << text(event, "message");
    EXPECT_FALSE(*event.find("skipped")->get_bool());
    EXPECT_TRUE(*event.find("verified")->get_bool());
    const std::string path = text(event, "path");
    EXPECT_EQ(stdfs::path(path).parent_path(), default_folder());
    const std::string name = stdfs::path(path).filename();
    EXPECT_TRUE(name.starts_with("orvane-") && name.ends_with(".mp4") && name.size() == 7 + 36 + 4) << name;
    EXPECT_EQ(number(event, "inputBytes"), input_bytes);
    EXPECT_EQ(number(event, "outputBytes"), static_cast<std::int64_t>(stdfs::file_size(path)));
    EXPECT_EQ(text(event, "sha256"), sha256_of_file(path));
    EXPECT_EQ(text(event, "inputSha256"), sha256_of_file(input));
    EXPECT_EQ(text(event, "inputPath"), input);
    EXPECT_EQ(text(event, "engine"), "bundledFFmpegVideoToolbox");
    EXPECT_EQ(number(event, "width"), 160);
    EXPECT_EQ(number(event, "height"), 120);
    EXPECT_NEAR(*event.find("duration")->get_number(), 1.0, 0.1);
    const auto seen = labels();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front(), "Verifying the exact original before compression");
    EXPECT_EQ(seen.back(), "Checking that the original content is unchanged");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Inspecting video and preserving the original"), seen.end());
    // compress has already waited for the job to leave the registry, so this cancels an id that is
    // no longer running and must not remove the finished copy.
    engine->cancel(text(event, "jobId"));
    EXPECT_TRUE(stdfs::exists(path)) << "a cancel after the result changes nothing";

    // The copy carries the marker: as a new input it is left alone.
    const auto again = compress({{"inputPath", path}});
    EXPECT_EQ(text(again, "type"), "complete");
    EXPECT_TRUE(*again.find("skipped")->get_bool());
    EXPECT_EQ(text(again, "reason"), "This video was already compressed by tarnwell. Repeated compression is skipped.");
    EXPECT_EQ(number(again, "inputBytes"), number(again, "outputBytes"));
    EXPECT_EQ(files_in(default_folder()).size(), 1u);
}

TEST_F(CompressionJob, NewFoldersAreMadeButNeverThroughALink) {
    make_engine(real_tools(folder));
    const auto made = compress({{"outputDirectory", folder.at("new/deeper")}});
    ASSERT_EQ(text(made, "type"), "complete") << text(made, "message");
    EXPECT_EQ(files_in(folder.at("new/deeper")).size(), 1u);

    // The link stands in the middle of the path, so looking at the last name alone would miss it.
    // The message is the system's text for ELOOP, and `real` must stay empty because nothing may
    // be made behind the link first.
    stdfs::create_directories(folder.at("real"));
    stdfs::create_directory_symlink(folder.at("real"), folder.at("link"));
    const auto linked = compress({{"outputDirectory", folder.at("link/sub")}});
    EXPECT_EQ(text(linked, "type"), "error");
    EXPECT_EQ(text(linked, "message"), "Too many levels of symbolic links");
    EXPECT_TRUE(files_in(folder.at("real")).empty());
}

TEST_F(CompressionJob, TwoJobsOnOneInputWriteTwoFiles) {
    make_engine(real_tools(folder));
    // Started directly, since compress would wait for the first job to end before the second
    // began. Both use the same input and default folder, so only the generated names keep the
    // copies apart.
    ASSERT_TRUE(engine->start(pc::Map{{"jobId", "a"}, {"inputPath", input}}));
    ASSERT_TRUE(engine->start(pc::Map{{"jobId", "b"}, {"inputPath", input}}));
    const auto finals = events.finals(2);
    ASSERT_TRUE(idle(*engine));
    ASSERT_EQ(finals.size(), 2u);
    for (const auto& event : finals) EXPECT_EQ(text(event, "type"), "complete") << text(event, "message");
    EXPECT_NE(text(finals[0], "path"), text(finals[1], "path"));
    EXPECT_EQ(files_in(default_folder()).size(), 2u);
}

TEST_F(CompressionJob, FreeSpaceMustCoverTheInputAndItsMargin) {
    const auto input_bytes = stdfs::file_size(input);
    // One byte less than the input plus 32,000,000: an input of 1,000,000 bytes is offered
    // 32,999,999 and must be refused.
    available = [&](const std::string&) -> std::optional<std::uint64_t> { return input_bytes + 32'000'000 - 1; };
    make_engine(real_tools(folder));
    const auto event = compress({});
    EXPECT_EQ(text(event, "message"),
              "Free enough temporary storage to create and verify a second video before compressing.");
    EXPECT_TRUE(files_in(default_folder()).empty());
}

// The volume's own answer decides, read as the job reads it: a volume that
// answers no blocks at all is of unknown room and lets the job run.
TEST_F(CompressionJob, TheVolumesAnswerRefusesOnlyWhenItKnowsTheRoomIsShort) {
    const auto input_bytes = stdfs::file_size(input);
    struct Case {
        const char* name;
        pfs::testing::VolumeBlocks answer;
        bool refused;
    } cases[] = {
        {"no blocks at all", {0, 0, 4096, 4096}, false},
        {"full", {1'000'000, 0, 4096, 4096}, true},
        {"a byte short", {1'000'000, 0, 1, 1}, true},
        {"room to spare", {1'000'000, 1'000'000, 4096, 4096}, false},
    };
    // This case uses blocks of one byte, so block counts are byte counts. The free count is one
    // below the input plus 32,000,000, and the total is set above it.
    cases[2].answer.available_blocks = input_bytes + 32'000'000 - 1;
    cases[2].answer.blocks = input_bytes + 64'000'000;
    make_engine(real_tools(folder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the volume's answer until the end of this loop step. compress waits for its
        // job, so the job reads the answer while it is in force.
        const pfs::testing::ScopedVolumeAnswer stand_in([&](pfs::testing::VolumeBlocks& answer) { answer = c.answer; });
        const auto event = compress({});
        if (c.refused) {
            EXPECT_EQ(text(event, "message"),
                      "Free enough temporary storage to create and verify a second video before compressing.");
        } else {
            EXPECT_EQ(text(event, "type"), "complete") << text(event, "message");
        }
    }
}

// A tool that copies a prepared file where the encoder would write, and runs
// the real decoder.
std::string copying_tool(const std::string& prepared, const std::string& before_copy = "") {
    // The spaces around $* let "null" match as a whole argument: a call that has it is the decode
    // and goes to the real ffmpeg. Any other call counts as the encode. The loop leaves `last` at
    // the final argument, the output path, and the cp strips its file: prefix. `before_copy` is
    // joined in as it stands, so it must end with a newline.
    return "case \" $* \" in *\" null \"*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
           "for a in \"$@\"; do last=$a; done\n" +
           before_copy + "cp '" + prepared + "' \"${last#file:}\"\n";
}

TEST_F(CompressionJob, KeepRuleAtExactlyTheLimitAndOneBytePast) {
    // A real compressed copy, grown with a free box to the size each case needs.
    make_engine(real_tools(folder));
    const auto first = compress({});
    ASSERT_EQ(text(first, "type"), "complete") << text(first, "message");
    const std::string prepared = folder.at("prepared.mp4");
    const std::uint64_t input_bytes = stdfs::file_size(input);
    // The cast drops the fraction: an input of 1,001 bytes gives 950.95, so a copy of 950 bytes is
    // kept and one of 951 is removed.
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(input_bytes) * 0.95);
    struct Case {
        std::uint64_t size;
        bool kept;
    };
    for (const auto& c : {Case{limit, true}, Case{limit + 1, false}}) {
        SCOPED_TRACE(c.size);
        stdfs::copy_file(text(first, "path"), prepared, stdfs::copy_options::overwrite_existing);
        pad_to(prepared, c.size);
        // The scripts need a folder of their own: `folder` already holds tools/ffmpeg as a link to
        // the system's program, and writing a script there would write through the link.
        Folder tools_folder;
        make_engine(script_tools(tools_folder, copying_tool(prepared), "exec /usr/bin/ffprobe \"$@\"\n"));
        const std::string out = folder.at("out" + std::to_string(c.size));
        const auto event = compress({{"outputDirectory", out}});
        ASSERT_EQ(text(event, "type"), "complete") << text(event, "message");
        EXPECT_EQ(*event.find("skipped")->get_bool(), !c.kept);
        EXPECT_EQ(number(event, "outputBytes"), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(files_in(out).size(), c.kept ? 1u : 0u);
        if (!c.kept) {
            EXPECT_EQ(text(event, "reason"),
                      "Compression saved less than 5%. The original was kept; the generated copy was removed.");
        }
    }
}

TEST_F(CompressionJob, AnInputTouchedDuringCompressionKeepsNothing) {
    make_engine(real_tools(folder));
    const auto first = compress({});
    ASSERT_EQ(text(first, "type"), "complete");
    Folder tools_folder;
    // The touch runs in the encode step and changes only the file's times. The bytes and their
    // checksum stay the same, so the job has to notice the change by the file's metadata.
    make_engine(script_tools(tools_folder, copying_tool(text(first, "path"), "touch -d '2001-01-01' '" + input + "'\n"),
                             "exec /usr/bin/ffprobe \"$@\"\n"));
    const auto event = compress({{"outputDirectory", folder.at("touched")}});
    EXPECT_EQ(text(event, "message"), "The original changed during compression. Keep the original and try again.");
    EXPECT_TRUE(files_in(folder.at("touched")).empty());
}

TEST_F(CompressionJob, WithoutToolsTheExporterRunsAndNoDecodeProgressIsSent) {
    make_engine(std::nullopt);
    const auto event = compress({});
    ASSERT_EQ(text(event, "type"), "complete") << text(event, "message");
    EXPECT_FALSE(*event.find("skipped")->get_bool());
    EXPECT_EQ(text(event, "engine"), "AVFoundation");
    for (const auto& e : events.snapshot()) {
        if (text(e, "type") != "progress") continue;
        const double fraction = *e.find("progress")->get_number();
        EXPECT_FALSE(fraction > 0.91 && fraction < 0.99) << fraction;
    }
    const auto seen = labels();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Verifying every video and audio sample"), seen.end());
}

TEST_F(CompressionJob, ACancelAtEachStageEndsOnceAndLeavesNothing) {
    const std::string tools = real_tools(folder);
    // The export reports its first progress after a quarter second, so its
    // stage is reached only by an input that takes longer than that.
    const std::string long_input = folder.at("long.mp4");
    clip(long_input, {.seconds = 10, .width = 640, .height = 480, .extra = {"-preset", "ultrafast"}});
    struct Stage {
        const char* label;
        bool with_tools;
        bool long_export = false;
    };
    for (const auto& [stage, with_tools, long_export] :
         {Stage{"Verifying the exact original before compression", true},
          Stage{"Inspecting video and preserving the original", true},
          Stage{"Verifying every video and audio sample", true},
          Stage{"Checking that the original content is unchanged", true},
          Stage{"Compressing locally with Apple media hardware", false, true},
          Stage{"Verifying every video and audio sample", false}}) {
        SCOPED_TRACE(stage);
        // The callback runs on the sending thread, inside the emit and before the event is
        // recorded, so the cancel arrives while the job is still at this stage. It reads `engine`
        // when called, so it can be set before the engine is made.
        events.on_event = [&, stage = std::string(stage)](const pc::Map& event) {
            if (text(event, "label") == stage) engine->cancel(text(event, "jobId"));
        };
        make_engine(with_tools ? std::optional(tools) : std::nullopt);
        const std::string out = folder.at("out-" + std::to_string(count));
        pc::Map request{{"outputDirectory", out}};
        if (long_export) request.set("inputPath", long_input);
        const auto event = compress(std::move(request));
        EXPECT_EQ(text(event, "type"), "cancelled");
        EXPECT_EQ(text(event, "label"), "Cancelled. Original kept.");
        EXPECT_TRUE(files_in(out).empty());
        EXPECT_TRUE(children().empty());
        // on_event is read without a lock, so it is changed only now, when the job has ended and
        // the engine is gone.
        engine.reset();
        events.on_event = nullptr;
    }
    // In the encoder itself: a tool that waits until it is stopped.
    Folder tools_folder;
    // The single progress line makes the engine send the label that triggers the cancel. exec puts
    // sleep in the shell's place, so stopping that one process leaves no child behind.
    make_engine(script_tools(tools_folder, "printf 'out_time_us=1\\n'; exec sleep 30\n", "exec /usr/bin/ffprobe \"$@\"\n"));
    events.on_event = [&](const pc::Map& event) {
        if (text(event, "label") == "Compressing locally with VideoToolbox") engine->cancel(text(event, "jobId"));
    };
    const auto start = std::chrono::steady_clock::now();
    const auto event = compress({{"outputDirectory", folder.at("encoding")}});
    EXPECT_EQ(text(event, "type"), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(files_in(folder.at("encoding")).empty());
    EXPECT_TRUE(children().empty());
    // The recorder saw every engine of this test: six stages plus the encoder's job make seven,
    // and a second final from any of them would raise the count.
    std::size_t finals = 0;
    for (const auto& e : events.snapshot()) finals += Events::final_event(e) ? 1 : 0;
    EXPECT_EQ(finals, 7u) << "one final event per job";
}

}  // namespace
