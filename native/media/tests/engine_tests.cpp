/*
 * Tests the media plugin from two sides, through its method and event channels as an interface
 * would call it, and straight on the engine. In the channel tests replies and events are delivered
 * through a queue that the test itself pumps. The engine tests put shell scripts in place of the
 * media tools, so that a job stays in its tool, and keeps its slot, until it is cancelled. Jobs
 * run beside the test thread, so a test waits for a final event or an idle engine before it judges
 * a result or reuses an id.
 */
#include <signal.h>

#include <atomic>
#include <thread>

#include <platform/channel/main_queue.hpp>
#include <platform/channel/messenger.hpp>

#include "media_fixture.hpp"
#include "ov_media/media_channel.hpp"

namespace om = ov_media;
namespace pc = platform::channel;
using namespace media_test;
using namespace std::chrono_literals;

namespace {

// A tool that records its arguments, one a line, and then waits until it
// is asked to stop, noting the request. The trap is set and the list written
// whole before "argv" appears, so a test that waits for it cancels a tool
// that is ready to note the request.
std::string waiting_tool(const Folder& folder) {
    // Status 143 is 128 plus 15, the number of SIGTERM, as a shell reports that end. The list goes
    // to a .part file that mv renames, so no reader sees half of it. A shell runs a trap only
    // after its current foreground command has ended, so the short sleep bounds how long a stop
    // request waits.
    return "trap 'echo term > " + folder.at("term") + "; exit 143' TERM\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
           folder.at("argv") + ".part\nmv " + folder.at("argv") + ".part " + folder.at("argv") +
           "\nwhile :; do sleep 0.02; done\n";
}

// The interface's side of the channels. The messenger is built on the queue and both channels on
// the messenger; members are built in the order declared and destroyed in reverse, so moving one
// would use another before it exists.
struct MediaUi {
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::MethodChannel media{messenger.ui(), "orvane/media"};
    pc::EventChannel events{messenger.ui(), "orvane/mediaEvents"};
    std::vector<pc::Value> received;

    // Makes an asynchronous call look synchronous: the callback stores the reply in a local and
    // the queue is pumped until it is there. If run_until gives up first, the exception fails the
    // test before an empty optional is read.
    pc::Reply call(const std::string& method, pc::Value arguments = {}) {
        std::optional<pc::Reply> reply;
        media.invoke(method, std::move(arguments), [&](pc::Reply r) { reply = std::move(r); });
        queue.run_until([&] { return reply.has_value(); });
        if (!reply) throw std::runtime_error("no reply");
        return *reply;
    }
    void listen() {
        pc::EventChannel::Listener listener;
        listener.on_event = [this](pc::Value event) { received.push_back(std::move(event)); };
        events.listen({}, std::move(listener));
        // Pumped here so that the subscription is handled before the test starts a job whose
        // events it wants to hear.
        queue.run_pending();
    }
};

TEST(MediaChannel, CapabilitiesFollowTheToolsFolder) {
    Folder folder;
    const std::string tools = real_tools(folder, false);
    MediaUi ui;
    auto media = om::OrvaneMedia::create(ui.messenger.native(), options(tools, ""));
    EXPECT_FALSE(media->engine);
    struct Case {
        bool probe;
        const char* engine;
    };
    // The order matters: both cases use one folder and one plugin object, and the second adds
    // ffprobe to what the first left. The changed answer shows that the folder is looked at again
    // on the second call, after the engine was made.
    for (const auto& c : {Case{false, "AVFoundation"}, Case{true, "bundledFFmpegVideoToolbox"}}) {
        SCOPED_TRACE(c.engine);
        if (c.probe) stdfs::create_symlink("/usr/bin/ffprobe", tools + "/ffprobe");
        const auto reply = ui.call("capabilities");
        ASSERT_TRUE(reply.is_success());
        const pc::Map& caps = *reply.result()->get_map();
        EXPECT_EQ(text(caps, "engine"), c.engine);
        EXPECT_EQ(*caps.find("bundledFFmpeg")->get_bool(), c.probe);
        EXPECT_TRUE(*caps.find("hardwareAcceleration")->get_bool());
        EXPECT_TRUE(*caps.find("available")->get_bool());
        EXPECT_FALSE(*caps.find("supportsHDR")->get_bool());
        EXPECT_EQ(*caps.find("presets"), pc::Value(pc::List{"quality", "balanced", "small"}));
    }
    EXPECT_TRUE(media->engine) << "made by the first call";
}

TEST(MediaChannel, RequestsAreCheckedBeforeAnythingStarts) {
    Folder folder;
    MediaUi ui;
    // One script fails and the other prints an empty JSON object. The input /none need not exist
    // either, because a start is accepted on the form of the request, and a job that fails
    // afterwards reports it as an event.
    auto media = om::OrvaneMedia::create(ui.messenger.native(),
                                         options(script_tools(folder, "exit 1\n", "echo {}\n"), folder.path()));
    const std::string required = "A job identifier and input file are required.";
    struct Case {
        const char* name;
        pc::Value arguments;
        std::string error;  // empty: accepted
    };
    // An id of 128 characters is accepted and one of 129 refused. A preset given as text must
    // match a name exactly, so "Balanced" is refused, while the number 2 counts as no preset at
    // all and is accepted.
    const std::vector<Case> cases = {
        {"not a map", pc::Value("x"), "Compression arguments are required."},
        {"128 characters", pc::Map{{"jobId", std::string(128, 'a')}, {"inputPath", "/none"}}, ""},
        {"129 characters", pc::Map{{"jobId", std::string(129, 'b')}, {"inputPath", "/none"}}, required},
        {"empty id", pc::Map{{"jobId", ""}, {"inputPath", "/none"}}, required},
        {"id not text", pc::Map{{"jobId", 7}, {"inputPath", "/none"}}, required},
        {"no input", pc::Map{{"jobId", "c"}}, required},
        {"empty input", pc::Map{{"jobId", "c"}, {"inputPath", ""}}, required},
        {"preset in other case", pc::Map{{"jobId", "c"}, {"inputPath", "/none"}, {"preset", "Balanced"}},
         "Unknown compression preset."},
        {"preset not text", pc::Map{{"jobId", "d"}, {"inputPath", "/none"}, {"preset", 2}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = ui.call("compress", c.arguments);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.is_success());
            EXPECT_EQ(*reply.result(), pc::Value(pc::Map{{"started", true}}));
        } else {
            ASSERT_TRUE(reply.is_error());
            EXPECT_EQ(reply.error()->code, "media_error");
            EXPECT_EQ(reply.error()->message, c.error);
        }
        // An accepted job can still hold one of the two slots after its reply, so a leftover could
        // turn a later case into a refusal. The pointer is tested first because it is null until a
        // call makes the engine.
        if (media->engine) {
            ASSERT_TRUE(idle(*media->engine));
        }
    }
    const auto no_id = ui.call("cancel", pc::Map{{"jobId", 3}});
    ASSERT_TRUE(no_id.is_error());
    EXPECT_EQ(no_id.error()->message, "A job identifier is required.");
    EXPECT_TRUE(ui.call("cancel", pc::Value()).is_error());
    // Success means that the request was taken, not that a job was found, so a cancel that arrives
    // just after its job has ended is no error.
    const auto unknown = ui.call("cancel", pc::Map{{"jobId", "nobody"}});
    ASSERT_TRUE(unknown.is_success());
    EXPECT_EQ(*unknown.result(), pc::Value(pc::Map{{"cancelRequested", true}}));
    EXPECT_TRUE(ui.call("rename").is_not_implemented());
}

TEST(MediaChannel, EventsReachOnlyAListenerAndCarryTheJobsOwnId) {
    Folder folder;
    MediaUi ui;
    ui.messenger.set_through_codec(true);  // what reaches the interface is what survives the codec
    auto media = om::OrvaneMedia::create(ui.messenger.native(), options(std::nullopt, folder.path()));
    ASSERT_TRUE(ui.call("compress", pc::Map{{"jobId", "unheard"}, {"inputPath", "/none"}}).is_success());
    ASSERT_TRUE(idle(*media->engine));
    // The job is over, and pumping delivers whatever it left in the queue, so an empty list means
    // that nothing was sent on.
    ui.queue.run_pending();
    EXPECT_TRUE(ui.received.empty()) << "nobody listened";
    ui.listen();
    ASSERT_TRUE(ui.call("compress", pc::Map{{"jobId", "heard"}, {"inputPath", "/none"}}).is_success());
    ASSERT_TRUE(ui.queue.run_until([&] { return !ui.received.empty(); }));
    // Points into the received list, which may move its elements when it grows, so it must not be
    // used once the next event is awaited.
    const pc::Map& event = *ui.received.front().get_map();
    EXPECT_EQ(text(event, "type"), "error");
    EXPECT_EQ(text(event, "jobId"), "heard");
    EXPECT_EQ(text(event, "message"), "No such file or directory");

    // The map names another job on purpose. send puts the id of the job it is given in its place,
    // and that job need not have been started.
    om::Job job("own");
    media->engine->send(job, pc::Map{{"type", "progress"}, {"jobId", "someone else"}});
    ASSERT_TRUE(ui.queue.run_until([&] { return ui.received.size() == 2; }));
    EXPECT_EQ(text(*ui.received.back().get_map(), "jobId"), "own");
}

// Jobs here wait in their tool until they are cancelled, so the test decides when a slot becomes
// free. Each test cancels what it started and waits for idle before it ends.
class Slots : public ::testing::Test {
protected:
    void SetUp() override {
        // Lossless, so the tools have something to save.
        clip(folder.at("in.mp4"), {.seconds = 1, .width = 160, .height = 120, .audio = false, .extra = {"-qp", "0"}});
        engine = std::make_unique<om::OrvaneMediaEngine>(
            options(script_tools(folder, waiting_tool(folder), "echo '{\"streams\": []}'\n"), folder.path()),
            events.emitter());
    }
    // Without a preset the key is left out of the request, not sent as null. A refusal comes back
    // at once as the result's error.
    om::Result<void> start(const std::string& id, pc::Value preset = {}) {
        pc::Map request{{"jobId", id}, {"inputPath", folder.at("in.mp4")}};
        if (!preset.is_null()) request.set("preset", std::move(preset));
        return engine->start(request);
    }
    // The script renames argv into place after setting its trap. The file stays when the tool
    // ends, so it speaks for the first tool of a test only; a later call would return true at
    // once.
    bool waits_in_tool() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a busy machine
        while (!stdfs::exists(folder.at("argv")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return stdfs::exists(folder.at("argv"));
    }
    Folder folder;
    Events events;
    // Declared last and so destroyed first, while the folder and the event sink it was given still
    // exist.
    std::unique_ptr<om::OrvaneMediaEngine> engine;
};

TEST_F(Slots, TwoJobsAtMostAndAnIdOnceUntilItsLastEvent) {
    const std::string busy = "This job already exists or two compression jobs are already running.";
    ASSERT_TRUE(start("one"));
    ASSERT_TRUE(waits_in_tool());
    // Here the id is taken though a slot is free; further down "three" has a new id but finds no
    // slot. Both refusals use the same text.
    EXPECT_EQ(start("one").error().text, busy);
    ASSERT_TRUE(start("two"));
    EXPECT_EQ(start("three").error().text, busy);
    EXPECT_EQ(engine->running_jobs(), 2u);

    engine->cancel("one");
    engine->cancel("two");
    const auto finals = events.finals(2);
    ASSERT_EQ(finals.size(), 2u);
    for (const auto& event : finals) {
        EXPECT_EQ(text(event, "type"), "cancelled");
        EXPECT_EQ(text(event, "label"), "Cancelled. Original kept.");
    }
    // The events alone are not enough to go on: an id and its slot are free only once the last
    // event has been sent.
    ASSERT_TRUE(idle(*engine));
    EXPECT_TRUE(start("three"));
    EXPECT_TRUE(start("one")) << "free again once its last event was sent";
    engine->cancel("three");
    engine->cancel("one");
    // The count runs from the start of the test: two finals from the first pair and two from this
    // one.
    events.finals(4);
    ASSERT_TRUE(idle(*engine));
}

TEST_F(Slots, TwoThreadsRacingForTheLastSlotAdmitOne) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // This job takes one of the two slots, so "a" and "b" compete for the other. If the count
        // were checked and the job added in separate steps, both could see one running job and
        // enter, and admitted would be 2.
        ASSERT_TRUE(start("held"));
        std::atomic<int> admitted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> racers;
        // Both threads spin on go so that their starts fall close together. The id is captured by
        // value because the loop variable changes; the atomics may be captured by reference
        // because the threads are joined within the round.
        for (const char* id : {"a", "b"})
            racers.emplace_back([&, id] {
                while (!go.load()) std::this_thread::yield();
                if (start(id)) ++admitted;
            });
        go.store(true);
        for (auto& racer : racers) racer.join();
        EXPECT_EQ(admitted.load(), 1);
        // Cancelling the refused id too does no harm and saves finding out which racer won.
        // Waiting for idle then empties both slots, so the next round can use the same ids.
        for (const char* id : {"held", "a", "b"}) engine->cancel(id);
        ASSERT_TRUE(idle(*engine));
    }
}

TEST_F(Slots, CancelInAToolAsksItToTerminateAndEndsOnce) {
    ASSERT_TRUE(start("job", 2));
    ASSERT_TRUE(waits_in_tool());
    engine->cancel("job");
    const auto finals = events.finals();
    ASSERT_TRUE(idle(*engine));
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(text(finals.front(), "type"), "cancelled");
    EXPECT_TRUE(stdfs::exists(folder.at("term"))) << "the tool got the termination request";
    // An event that must not come cannot be waited for, so a fixed pause gives a second one time
    // to appear before the count is taken again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events.finals().size(), 1u) << "one final event only";
    // A preset that is no text is the default, and the tool saw its paths only as files.
    const std::string argv = read_file(folder.at("argv"));
    // With one argument a line, the line ends in the searched text tie the match to the end of an
    // argument. The file: prefix makes ffmpeg read the rest as a plain path, even if it holds a
    // colon.
    EXPECT_NE(argv.find("comment=Orvane compressed v1 balanced\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("\nfile:" + folder.at("in.mp4") + "\n"), std::string::npos) << argv;
}

TEST(Presets, TableMarkerAndProgressShape) {
    ASSERT_NE(om::find_preset("small"), nullptr);
    EXPECT_EQ(om::find_preset("small")->audio_bit_rate, "96k");
    EXPECT_EQ(om::find_preset("quality")->share, 0.72);
    EXPECT_EQ(om::find_preset("balanced")->bits_per_pixel, 0.043);
    // Names match exactly, and anything else gives null, which a caller has to test for before it
    // reads a field.
    EXPECT_EQ(om::find_preset("Small"), nullptr);
    EXPECT_EQ(om::find_preset(""), nullptr);
    EXPECT_EQ(om::marker("balanced"), "Orvane compressed v1 balanced");
    // The event has no jobId yet; send adds it from the job.
    EXPECT_EQ(om::progress_event(0.5, "Half"),
              (pc::Map{{"type", "progress"}, {"progress", 0.5}, {"label", "Half"}}));
}

}  // namespace
