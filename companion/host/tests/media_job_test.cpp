// A phone's upload reaches the computer's real video compression: what it
// names inside must never be opened.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "archive_fixture.hpp"
#include "ov_media/media_engine.hpp"
#include "platform/channel/value_json.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::test {
namespace {

namespace pc = platform::channel;

// The engine's final event for a job: its completion map, or a failure.
platform::ui::Task<json> compress_with(ov_media::OrvaneMediaEngine* engine,
                                       std::shared_ptr<platform::ui::Completer<json>> done, json request) {
    // start() tells only whether the job was accepted; the outcome comes later through the
    // engine's event callback, which settles `done`. A refused start throws, so the coroutine does
    // not wait for an event that may not come.
    pc::Value arguments = pc::from_json(request);
    auto started = engine->start(*arguments.get_map());
    if (!started) throw std::runtime_error("The compression did not start.");
    co_return co_await *done;
}

class MediaJob : public ArchiveFixture {};

TEST_F(MediaJob, AnHlsPlaylistUploadedAsMp4FailsWithoutTheFileItNamesBeingOpened) {
    if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    // A folder with links to the two installed tools, given to the engine as its resource
    // directory.
    const std::string tools = path("tools");
    std::filesystem::create_directories(tools);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", tools + "/ffmpeg");
    std::filesystem::create_symlink("/usr/bin/ffprobe", tools + "/ffprobe");

    const std::string secret = path("secret.ts");
    write_file(secret, std::string(4096, 'G'));
    // The watch is added after the file has been written, since writing opens it too and would
    // leave an event behind. Non-blocking mode makes the final read return at once when no event
    // is queued.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

    auto done = std::make_shared<platform::ui::Completer<json>>();
    ov_media::MediaEngineOptions options;
    options.resource_directory = tools;
    options.home = temp.path();
    ov_media::OrvaneMediaEngine engine(options, [done](pc::Map event) {
        const pc::Value* found = event.find("type");
        const std::string* type = found ? found->get_string() : nullptr;
        // Progress and events without a text type do not settle the completer. Among the rest,
        // `complete` delivers the event as JSON and any other type counts as a failure.
        if (type == nullptr || *type == "progress") return;
        if (*type == "complete") {
            done->complete(*pc::to_json(pc::Value(std::move(event))));
        } else {
            const pc::Value* said = event.find("message");
            const std::string* message = said ? said->get_string() : nullptr;
            // The type stands in when the event has no text message.
            done->fail_with(std::runtime_error(message ? *message : *type));
        }
    });
    // The engine is a local captured by reference, so the job has to end before the test returns;
    // the wait of up to 60 seconds below is there for that.
    host->compressor = [&engine, done](json request) { return compress_with(&engine, done, std::move(request)); };

    const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                 "#EXTINF:10.0,\nfile://" + secret + "\n#EXTINF:10.0,\n" + secret + "\n#EXT-X-ENDLIST\n";
    // Size and hash are those of the playlist itself, so the upload verifies in spite of its .mp4
    // name and the job gets as far as the engine.
    call("uploadBegin", {{"id", "clip"}, {"name", "clip.mp4"}, {"size", playlist.size()}, {"sha256", sha_hex(playlist)}});
    call("uploadChunk", chunk_args("clip", 0, playlist));
    call("uploadFinish", {{"id", "clip"}});
    call("compress", {{"id", "clip"}, {"preset", "balanced"}, {"jobId", "job-hls"}});
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return !host->_running.contains("job-hls"); },
                                             std::chrono::seconds(60)));

    const json job = *host->_manifests.find("job-hls");
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["error"], "Compression failed; original retained.");
    EXPECT_FALSE(job.contains("resultId"));
    char buffer[4096];
    // An open or a read of the file would have queued an event and made this read return a
    // positive count. The failed state alone would not show that the file stayed closed.
    EXPECT_LT(::read(watch, buffer, sizeof(buffer)), 0) << "the named file was opened";
    ::close(watch);
}

}  // namespace
}  // namespace orvane::test
