/*
 * Tests hashing, stopping a child process, verification and full decoding by calling the engine's
 * static functions directly, with no channel involved. Hashes are compared with OpenSSL's, and the
 * stop tests run real shell children and check how they ended. The verification table feeds
 * hand-built MediaInfo pairs on both sides of each limit. The decode tests share clips made once
 * for the suite, and the one that damages files works on copies, so the order of the tests does
 * not matter.
 */
#include "ov_media/media_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <ov_base/hex.hpp>
#include <platform/media/media.hpp>
#include <platform/media/testing.hpp>
#include <platform/process/process.hpp>

#include "media_fixture.hpp"

namespace om = ov_media;
namespace pm = platform::media;
namespace pp = platform::process;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using media_test::Folder;

// A second way to the digest, computed in one call over the whole string, so it does not depend on
// how hash splits the file.
std::string sha256_of(const std::string& bytes) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    return ov_base::to_hex(std::span<const std::uint8_t>(out, sizeof out));
}

// ---- digest ---------------------------------------------------------------

TEST(Hash, DigestOfWholeFilesInChunksOfAtMostOneMebibyte) {
    Folder folder;
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    const std::size_t mib = om::OrvaneMediaEngine::kHashChunk;
    // Sizes around the chunk limit: an empty file reports no chunk at all, exactly one MiB reports
    // one and not an extra empty one, and 3 MiB + 7 reports three full chunks and then 7.
    for (const auto& c : {Case{0, {}}, Case{5, {5}}, Case{mib, {mib}}, Case{3 * mib + 7, {mib, mib, mib, 7}}}) {
        SCOPED_TRACE(c.size);
        std::string bytes(c.size, '\0');
        // Seeded with the size, so a failing case produces the same bytes on the next run.
        std::mt19937 random(static_cast<unsigned>(c.size));
        for (auto& b : bytes) b = static_cast<char>(random());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before hash opens it.
        std::ofstream(folder.at("f"), std::ios::binary) << bytes;
        om::Job job("j");
        std::vector<std::size_t> seen;
        auto digest = om::OrvaneMediaEngine::hash(folder.at("f"), job, [&](std::size_t n) { seen.push_back(n); });
        ASSERT_TRUE(digest) << digest.error().text;
        EXPECT_EQ(*digest, sha256_of(bytes));
        EXPECT_EQ(seen, c.chunks);
    }
    om::Job job("j");
    std::ofstream(folder.at("empty"));
    // The well-known SHA-256 of empty input, written out so that this check does not rely on
    // sha256_of. It also calls hash without a chunk callback.
    EXPECT_EQ(om::OrvaneMediaEngine::hash(folder.at("empty"), job).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hash, CancelBeforeOrBetweenChunksAndSystemErrors) {
    Folder folder;
    std::ofstream(folder.at("f"), std::ios::binary) << std::string(3 * om::OrvaneMediaEngine::kHashChunk, 'x');

    om::Job before("a");
    // Cancelled before hash is called, so not one chunk may be reported.
    before.cancel();
    std::size_t chunks = 0;
    auto cancelled = om::OrvaneMediaEngine::hash(folder.at("f"), before, [&](std::size_t) { ++chunks; });
    EXPECT_EQ(cancelled.error(), om::MediaError::message("Cancelled"));
    EXPECT_EQ(chunks, 0u);

    om::Job between("b");
    chunks = 0;
    auto stopped = om::OrvaneMediaEngine::hash(folder.at("f"), between, [&](std::size_t) {
        // Cancels from inside the callback for the first of three chunks. A count that stays at 1
        // shows that the job is looked at again before the next chunk is reported.
        if (++chunks == 1) between.cancel();
    });
    EXPECT_EQ(stopped.error(), om::MediaError::message("Cancelled"));
    EXPECT_EQ(chunks, 1u);

    om::Job job("c");
    // The expected texts are the system's own wording for ENOENT here and EISDIR below, so hash
    // must pass the system error on unchanged.
    EXPECT_EQ(om::OrvaneMediaEngine::hash(folder.at("missing"), job).error().text, "No such file or directory");
    stdfs::create_directory(folder.at("dir"));
    EXPECT_EQ(om::OrvaneMediaEngine::hash(folder.at("dir"), job).error().text, "Is a directory");
}

// ---- stopping a child -----------------------------------------------------

pp::Child start(std::vector<std::string> arguments) {
    // Runs /bin/sh with the given arguments. A failed spawn throws, because gtest's fatal
    // assertions cannot be used in a function that returns a value.
    pp::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = std::move(arguments);
    // A fixed PATH lets the shell find sleep whatever environment the tests run in.
    options.environment = {"PATH=/usr/bin:/bin"};
    options.output = pp::Stdio::Null;
    auto child = pp::spawn(options);
    if (!child) throw std::runtime_error(child.error().text());
    return std::move(*child);
}

// Three children take the three ways through stop_process. The first uses exec so that sleep
// replaces the shell and receives the signal itself. ExitStatus tells the ways apart: {false, 0,
// signal} for a child ended by a signal, {true, code, 0} for one that exited by itself.
TEST(StopProcess, TerminatesKillsAfterTheGraceOrOnlyReaps) {
    {
        // Exits on the termination request.
        auto child = start({"-c", "exec sleep 30"});
        const auto began = std::chrono::steady_clock::now();
        om::OrvaneMediaEngine::stop_process(child);
        // The limit lies between the two-second grace and the 30 s sleep, so it fails only if the
        // stop sat out the sleep, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "waited for the child's own end";
        EXPECT_EQ(child.wait().value(), (pp::ExitStatus{false, 0, SIGTERM}));
    }
    {
        // Ignores it: killed once the two seconds are over.
        // The shell says when its trap is set; a fixed pause loses that race on a busy machine.
        const auto ready = stdfs::temp_directory_path() / ("stop-ready-" + std::to_string(::getpid()));
        // Removes a file left by an earlier process with the same id, which would signal readiness
        // too early.
        stdfs::remove(ready);
        // The trap is set before the file is created, so once the file exists the termination
        // signal is already ignored. The word "sh" fills $0, which makes the path $1.
        auto child = start({"-c", "trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done", "sh", ready.string()});
        // Gives up after 30 s, so a shell that does not get that far fails the assertion below
        // instead of hanging the test.
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             !stdfs::exists(ready) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(stdfs::exists(ready));
        stdfs::remove(ready);
        const auto began = std::chrono::steady_clock::now();
        om::OrvaneMediaEngine::stop_process(child);
        const auto took = std::chrono::steady_clock::now() - began;
        // Allows 100 ms less than the two-second grace; a shorter time would mean the child was
        // killed without being given its grace.
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, 20s) << "waited on past the grace";
        EXPECT_EQ(child.wait().value(), (pp::ExitStatus{false, 0, SIGKILL}));
    }
    {
        // Already ended: only reaped, its own status kept.
        auto child = start({"-c", "exit 3"});
        while (!child.poll_exit().value()) std::this_thread::sleep_for(1ms);
        // The loop above has seen the child end, so there is nothing left to terminate and the
        // exit code 3 must survive the call.
        om::OrvaneMediaEngine::stop_process(child);
        EXPECT_TRUE(child.reaped());
        EXPECT_EQ(child.wait().value(), (pp::ExitStatus{true, 3, 0}));
        om::OrvaneMediaEngine::stop_process(child);  // and again: nothing to signal
    }
}

// Runs 1000 short children through stop_process while another thread starts long sleepers. A
// signal sent to an id that has already been given away would end a sleeper, and the final loop
// would find it.
TEST(StopProcess, FastExitingChildrenNeverPassASignalOn) {
    // Sleepers started meanwhile may get the ids the quick children leave
    // behind; none of them may see a signal meant for another.
    std::atomic<bool> done{false};
    // Only the spawner thread touches this vector until it is joined; the main thread reads it
    // afterwards, so it needs no lock.
    std::vector<pp::Child> bystanders;
    std::thread spawner([&] {
        // The cap of 100 limits how many processes exist at once, however long the rounds take.
        while (!done.load() && bystanders.size() < 100) {
            // Outlives the rounds however slow the machine; killed at the end.
            bystanders.push_back(start({"-c", "exec sleep 3600"}));
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int round = 0; round < 1000; ++round) {
        auto child = start({"-c", "exit 0"});
        // Every other round the child has ended (unreaped) before the stop.
        if (round % 2 == 1)
            while (!child.poll_exit().value()) std::this_thread::sleep_for(50us);
        // The grace only runs out for a child held off the processor since
        // its start, which a busy machine can do for a good while.
        om::OrvaneMediaEngine::stop_process(child, 2s);
        // Ended on its own or by the termination request, whichever came first.
        const auto status = child.wait().value();
        // Both endings are right, because the child races the signal. SIGKILL is not accepted: it
        // would mean the two-second grace ran out.
        EXPECT_TRUE(status == (pp::ExitStatus{true, 0, 0}) || status == (pp::ExitStatus{false, 0, SIGTERM})) << round;
    }
    // Set before the join, so the spawner stops at its next check instead of going on to 100
    // sleepers.
    done = true;
    spawner.join();
    for (auto& bystander : bystanders) {
        // An empty result means the sleeper is still running, so no stray signal ended it. Each is
        // then killed and waited for, as it would otherwise sleep on for an hour.
        EXPECT_FALSE(bystander.poll_exit().value()) << bystander.pid();
        bystander.kill();
        (void)bystander.wait();
    }
}

// ---- verification ---------------------------------------------------------

om::MediaInfo info(double duration, int width, int height, double fps, std::vector<int> channels = {2}) {
    // The track count is taken from the channel list, so the two always agree: {} is a video
    // without audio and {2, 1} has a stereo and a mono track.
    om::MediaInfo out;
    out.duration = duration;
    out.width = width;
    out.height = height;
    out.fps = fps;
    out.audio_count = static_cast<int>(channels.size());
    out.audio_channels = std::move(channels);
    return out;
}

// Most rules are tested in pairs, one value that is still kept and one just past it, so moving a
// limit in verify turns a named case red.
TEST(Verify, EachRuleAtItsBoundAndOnePast) {
    struct Case {
        const char* what;
        om::MediaInfo source;
        om::MediaInfo output;
        bool kept;
    };
    // How the numbers arise: at 5 fps two frames last 0.4 s, which is why 0.4 passes there while
    // 0.21 fails at 30 fps. For the aspect, 1000/971 is about 1.0299 and 1000/970 about 1.0309, on
    // either side of a 0.03 change. For the rate, 30 to 30.59 differs by 0.59 and is kept, 29.97
    // to 30.6 by 0.63 and is refused. Rates of 0, NaN or infinity must not widen the allowed
    // difference in duration.
    const Case cases[] = {
        {"same", info(10, 1920, 1080, 30), info(10, 1920, 1080, 30), true},
        {"0.2 s longer at 30 fps", info(10, 1920, 1080, 30), info(10.2, 1920, 1080, 30), true},
        {"0.21 s longer at 30 fps", info(10, 1920, 1080, 30), info(10.21, 1920, 1080, 30), false},
        {"0.2 s shorter", info(10, 1920, 1080, 30), info(9.8, 1920, 1080, 30), true},
        {"0.4 s at 5 fps", info(10, 1920, 1080, 5), info(10.4, 1920, 1080, 5), true},
        {"0.41 s at 5 fps", info(10, 1920, 1080, 5), info(10.41, 1920, 1080, 5), false},
        {"smaller 720p", info(10, 1920, 1080, 30), info(10, 1280, 720, 30), true},
        {"2 pixels larger", info(10, 1920, 1080, 30), info(10, 1922, 1082, 30), true},
        {"3 pixels wider", info(10, 1920, 1080, 30), info(10, 1923, 1082, 30), false},
        {"4 pixels higher", info(10, 1920, 1080, 30), info(10, 1922, 1084, 30), false},
        {"rotated", info(10, 1920, 1080, 30), info(10, 1080, 1920, 30), false},
        {"aspect changed", info(10, 1920, 1080, 30), info(10, 1280, 960, 30), false},
        {"aspect just within", info(10, 1000, 1000, 30), info(10, 1000, 971, 30), true},
        {"aspect just past", info(10, 1000, 1000, 30), info(10, 1000, 970, 30), false},
        {"no audio either side", info(10, 1920, 1080, 30, {}), info(10, 1920, 1080, 30, {}), true},
        {"audio lost", info(10, 1920, 1080, 30, {2}), info(10, 1920, 1080, 30, {}), false},
        {"second track mono", info(10, 1920, 1080, 30, {2, 2}), info(10, 1920, 1080, 30, {2, 1}), false},
        {"29.97 to 30", info(10, 1920, 1080, 29.97), info(10, 1920, 1080, 30), true},
        {"29.97 to 30.6", info(10, 1920, 1080, 29.97), info(10, 1920, 1080, 30.6), false},
        {"30 to 30.59", info(10, 1920, 1080, 30), info(10, 1920, 1080, 30.59), true},
        {"1 s of 10 s, both rates 0", info(10, 1920, 1080, 0), info(1, 1920, 1080, 0), false},
        {"0.21 s longer, both rates 0", info(10, 1920, 1080, 0), info(10.21, 1920, 1080, 0), false},
        {"0.2 s longer, both rates 0", info(10, 1920, 1080, 0), info(10.2, 1920, 1080, 0), true},
        {"1 s of 10 s, both rates NaN", info(10, 1920, 1080, NAN), info(1, 1920, 1080, NAN), false},
        {"1 s of 10 s, source rate infinite", info(10, 1920, 1080, INFINITY), info(1, 1920, 1080, 30), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto verified = om::OrvaneMediaEngine::verify(c.source, c.output);
        EXPECT_EQ(verified.has_value(), c.kept);
        if (!verified) {
            // One text covers all the refusals, so a failing case is identified by its trace and
            // not by its message.
            EXPECT_EQ(verified.error(), om::MediaError::message("Verification found changed duration, orientation, "
                                                                "frame rate, or audio. The original is kept."));
        }
    }
}

// ---- full decode ----------------------------------------------------------

class Decode : public ::testing::Test {
protected:
    // Makes the clips once and shares them between the tests. make_clip returns an empty string on
    // success, so a failure shows its text in the assertion.
    static void SetUpTestSuite() {
        folder_ = new Folder();
        namespace mt = pm::testing;
        ASSERT_EQ(mt::make_clip(at("av.mp4"), mt::Clip{.seconds = 2, .extra = {}}), "");
        ASSERT_EQ(mt::make_clip(at("video.mp4"), mt::Clip{.seconds = 2, .audio = false, .extra = {}}), "");
        // Lasts longer than the others to give the cancel test time to act while samples are still
        // being read.
        ASSERT_EQ(mt::make_clip(at("long.mp4"), mt::Clip{.seconds = 8, .width = 160, .height = 120, .extra = {}}), "");
        // The faststart flag puts the index before the media data, which the damage cases depend
        // on.
        ASSERT_EQ(mt::make_clip(at("front.mp4"), mt::Clip{.seconds = 2, .extra = {"-movflags", "+faststart"}}), "");
    }
    static void TearDownTestSuite() { delete folder_; }
    static std::string at(const std::string& name) { return folder_->at(name); }
    // Fills in only the asset; the other fields keep their defaults, so these tests show that
    // decode manages without them.
    static om::MediaInfo open(const std::string& path) {
        om::MediaInfo out;
        auto asset = pm::Asset::open(path);
        if (!asset) throw std::runtime_error(asset.error().text);
        out.asset = *asset;
        return out;
    }
    // Overwrites the target, so each damage case starts from a whole clip even though all of them
    // use one name.
    static std::string copy(const std::string& from, const std::string& to) {
        stdfs::copy_file(at(from), at(to), stdfs::copy_options::overwrite_existing);
        return at(to);
    }
    static inline Folder* folder_ = nullptr;
};

TEST_F(Decode, WholeClipsWithAndWithoutAudio) {
    for (const char* name : {"av.mp4", "video.mp4", "front.mp4"}) {
        SCOPED_TRACE(name);
        om::Job job("j");
        auto decoded = om::OrvaneMediaEngine::decode(open(at(name)), job);
        EXPECT_TRUE(decoded) << decoded.error().text;
        EXPECT_TRUE(job.reader);  // the last reader stays for a cancel to find
    }
}

// Each case opens a whole copy, damages it on disk and then decodes, so the fault has to be found
// by decode and not by the opening.
TEST_F(Decode, DamagedAndCutShortFilesFail) {
    struct Case {
        const char* what;
        const char* clip;
        std::function<void(const std::string&)> damage;
        const char* text;
    };
    auto cut = [](double share) {
        // share is captured by value because the returned function outlives the call to cut. With
        // 0.6 a file of 1,000,000 bytes keeps its first 600,000.
        return [share](const std::string& path) { stdfs::resize_file(path, static_cast<std::uintmax_t>(stdfs::file_size(path) * share)); };
    };
    // Where the index sits decides the error. In front it survives the cut, and the loss shows
    // only when a sample is read; at the end it is cut away, and the file is no longer readable as
    // a movie.
    const Case cases[] = {
        {"index first, cut at 60 %", "front.mp4", cut(0.6), "Invalid compressed media sample."},
        {"index last, cut at 60 %", "av.mp4", cut(0.6), "Invalid data found when processing input"},
        {"a damaged video packet", "front.mp4",
         [](const std::string& path) {
             // Opened for both reading and writing, since opening for writing alone would empty
             // the file. The bytes are replaced in place and the size stays the same.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(stdfs::file_size(path) / 3));
             // A fixed seed makes the damage the same on each run, and with it the expected error.
             std::mt19937 random(7);
             for (int i = 0; i < 4000; ++i) file.put(static_cast<char>(random()));
         },
         "Invalid compressed media sample."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = copy(c.clip, "damaged.mp4");
        const auto info = open(path);  // inspected whole, damaged afterwards
        c.damage(path);
        om::Job job("j");
        auto decoded = om::OrvaneMediaEngine::decode(info, job);
        // Fatal, because reading the error of a successful result on the next line would be
        // invalid.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text, c.text);
    }
}

// Covers a job cancelled before decode starts and one cancelled while it is reading.
TEST_F(Decode, CancelStopsTheReadAtTheNextSample) {
    {
        om::Job job("before");
        job.cancel();
        EXPECT_EQ(om::OrvaneMediaEngine::decode(open(at("av.mp4")), job).error().text, "Cancelled");
    }
    om::Job job("during");
    std::thread canceller([&] {
        for (;;) {
            {
                // Waits under the job's lock until decode has stored its reader, so the cancel
                // falls into the reading and not before it. The inner scope frees the lock during
                // the pause, so decode can take it.
                const std::lock_guard guard(job.lock);
                if (job.reader) break;
            }
            std::this_thread::sleep_for(100us);
        }
        job.cancel();
    });
    auto decoded = om::OrvaneMediaEngine::decode(open(at("long.mp4")), job);
    // Joined before the assertions, because a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text, "Cancelled");
    // Looks at the reader too: the cancel must have reached it, not just changed the result that
    // decode returned.
    EXPECT_EQ(job.reader->status(), pm::ReaderStatus::cancelled);
}

}  // namespace
