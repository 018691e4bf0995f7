/*
 * Checks how local media files open, list their tracks, decode and cancel, using a two-second clip
 * made once and shared by the whole suite. A read goes from an Asset opened by path, through its
 * tracks, to a Reader that gets an output, is started and is then pulled for samples until none
 * come; the reader's status then tells how it ended. Other tests put more files, a pipe or a link
 * beside the clip. The folder is shared between tests, so what each one creates needs a name no
 * other test uses.
 */
#include <platform/media/media.hpp>
#include <platform/media/testing.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <fstream>
#include <thread>
#include "test_support/temp_dir.hpp"

namespace pm = platform::media;
namespace stdfs = std::filesystem;

namespace {

class Clips : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_.emplace("platform-media");
        root_ = dir_->path();
        pm::testing::Clip clip;
        clip.seconds = 2;
        ASSERT_EQ(pm::testing::make_clip(root_ + "/av.mp4", clip), "");
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static std::string at(const std::string& name) { return root_ + "/" + name; }
    // Optional so that the folder is made in suite setup and let go in teardown, not at static
    // initialization and process exit.
    static inline std::optional<test_support::TempDir> dir_;
    static inline std::string root_;
};

// Reads every sample; answers how many, or -1 at an invalid one.
long read_all(pm::Reader& reader) {
    long count = 0;
    // An empty answer ends the loop after a cancel as well as at the end of the file, so callers
    // check status() too before taking the count as a full read.
    while (auto sample = reader.next_sample()) {
        if (!sample->valid || !sample->data_ready) return -1;
        ++count;
    }
    return count;
}

TEST_F(Clips, TracksAndEveryDecodedSampleOfEachKind) {
    auto asset = pm::Asset::open(at("av.mp4"));
    ASSERT_TRUE(asset) << asset.error().text;
    const auto video = (*asset)->tracks(pm::TrackKind::video);
    const auto audio = (*asset)->tracks(pm::TrackKind::audio);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].width, 320);
    EXPECT_EQ(video[0].sample_count, 60);
    EXPECT_EQ(audio[0].channels, 2);

    struct Case {
        pm::Track track;
        pm::SampleFormat format;
        // Lower bounds on the samples handed out; the video one equals the 60 samples counted
        // above, 30 a second for two seconds.
        long at_least;
    };
    for (const auto& c : {Case{video[0], pm::SampleFormat::nv12_video_range, 60},
                          Case{audio[0], pm::SampleFormat::linear_pcm, 90}}) {
        auto reader = pm::Reader::create(**asset);
        ASSERT_TRUE(reader);
        // A track never takes the other kind's format.
        const auto other = c.format == pm::SampleFormat::linear_pcm ? pm::SampleFormat::nv12_video_range
                                                                    : pm::SampleFormat::linear_pcm;
        EXPECT_FALSE((*reader)->can_add_output(c.track, other));
        ASSERT_TRUE((*reader)->add_output(c.track, c.format));
        ASSERT_TRUE((*reader)->start_reading());
        EXPECT_GE(read_all(**reader), c.at_least);
        EXPECT_EQ((*reader)->status(), pm::ReaderStatus::completed);
        EXPECT_FALSE((*reader)->error());
    }
}

TEST_F(Clips, OnlyLocalIsoMediaOpens) {
    // An AVI file and a playlist naming the clip: neither is in the format list.
    ASSERT_EQ(pm::testing::make_clip(at("sound.avi"),
                                     pm::testing::Clip{.seconds = 0.5, .audio = false, .video_codec = "mjpeg", .extra = {}}),
              "");
    std::ofstream(at("list.m3u8")) << "#EXTM3U\n#EXTINF:2,\nfile:" << at("av.mp4") << "\n";
    for (const char* name : {"sound.avi", "list.m3u8", "missing.mp4"}) {
        SCOPED_TRACE(name);
        auto asset = pm::Asset::open(at(name));
        // Has to be fatal, since the next line reads error(), which is there only when the open
        // failed.
        ASSERT_FALSE(asset);
        EXPECT_FALSE(asset.error().text.empty());
    }
    // Forcing a demuxer outside the list is refused as well.
    auto forced = pm::Asset::open(at("av.mp4"), pm::OpenOptions{.format = "hls"});
    EXPECT_FALSE(forced);
}

TEST_F(Clips, OnlyARegularFileOpensAndAFifoIsNeverWaitedOn) {
    ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0600), 0);
    stdfs::create_symlink(at("av.mp4"), at("link.mp4"));
    const std::function<bool(const std::string&)> opens[] = {
        [](const std::string& path) { return pm::Asset::open(path).has_value(); },
        [](const std::string& path) { return pm::read_movie_boxes(path).has_value(); },
    };
    for (const char* name : {"pipe.mp4", "link.mp4"}) {
        for (const auto& open : opens) {
            SCOPED_TRACE(name);
            auto opened = std::async(std::launch::async, open, at(name));
            // Opening a pipe for reading normally blocks until a writer comes. The future from
            // std::async waits in its destructor as well, so a stuck open must be released here
            // and not just reported.
            if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Let the blocked open see a writer come and go, so the test ends.
                const int writer = ::open(at("pipe.mp4").c_str(), O_WRONLY | O_NONBLOCK);
                // The non-blocking open for writing fails at once when no reader has the pipe,
                // leaving nothing to close.
                if (writer >= 0) ::close(writer);
                ADD_FAILURE() << "the open waited for a writer";
            }
            EXPECT_FALSE(opened.get());
        }
    }
}

TEST_F(Clips, ReadersReadTheFileTheAssetOpenedAfterItsNameIsReplaced) {
    stdfs::copy_file(at("av.mp4"), at("swapped.mp4"));
    auto asset = pm::Asset::open(at("swapped.mp4"));
    ASSERT_TRUE(asset) << asset.error().text;
    std::ofstream(at("other")) << "not a movie at all";
    // The rename gives the name to a new file and leaves the opened one as it was; writing into
    // swapped.mp4 would have changed the file the asset holds.
    stdfs::rename(at("other"), at("swapped.mp4"));
    auto reader = pm::Reader::create(**asset);
    ASSERT_TRUE(reader) << reader.error().text;
    ASSERT_TRUE((*reader)->add_output((*asset)->tracks(pm::TrackKind::video)[0], pm::SampleFormat::nv12_video_range));
    ASSERT_TRUE((*reader)->start_reading());
    EXPECT_EQ(read_all(**reader), 60);
    EXPECT_EQ((*reader)->status(), pm::ReaderStatus::completed);
}

TEST_F(Clips, CancelFromAnotherThreadStopsTheRead) {
    auto asset = pm::Asset::open(at("av.mp4"));
    ASSERT_TRUE(asset);
    auto reader = pm::Reader::create(**asset);
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->add_output((*asset)->tracks(pm::TrackKind::video)[0], pm::SampleFormat::nv12_video_range));
    ASSERT_TRUE((*reader)->start_reading());
    ASSERT_TRUE((*reader)->next_sample());
    // The join makes the cancel complete before the next call, so the result does not depend on
    // timing.
    std::thread([&] { (*reader)->cancel_reading(); }).join();
    EXPECT_FALSE((*reader)->next_sample());
    EXPECT_EQ((*reader)->status(), pm::ReaderStatus::cancelled);
}

}  // namespace
