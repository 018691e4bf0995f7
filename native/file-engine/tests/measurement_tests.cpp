/*
 * Checks how a read-only measurement adds up disk usage and when it gives up: on a spent time
 * budget, a large entry count, links, protected places, other volumes or a cancelled job. The
 * fixture owns a temporary folder, an engine and a clock the test controls, and measure() runs the
 * engine on a path inside that folder. Results hold the allocated bytes, the number of entries and
 * whether the tree was fully covered. The time budget lives in the engine's scan_state and carries
 * over between calls, so tests that need a fresh one build a new fixture.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using namespace std::chrono_literals;
using ov_native::testing::allocated;
using test_support::TempDir;
namespace stdfs = std::filesystem;

void write(const std::string& path, std::size_t bytes) {
    ov_native::testing::write_file(path, std::string(bytes, 'x'));
}

// An engine whose clock stands still unless a test moves it.
struct Fixture {
    // The folder comes before the engine because the engine's home path is built from it, and
    // members are initialised in this order and destroyed in reverse.
    TempDir dir;
    OVMacEngine engine{dir / "home"};
    OVMacEngine::Clock::time_point now = OVMacEngine::Clock::time_point{} + 1'000'000s;
    OVMacEngine::Clock::duration step{0};
    std::vector<nlohmann::json> events;
    Fixture() {
        // Each reading first adds step and then returns the new time, so a zero step freezes the
        // clock. Both callbacks hold this fixture's address, so it must not be copied or moved.
        engine.settings.clock = [this] { return now += step; };
        engine.settings.emitter = [this](const nlohmann::json& e) { events.push_back(e); };
    }
    Result<ReadOnlyMeasurement> measure(const std::string& relative) {
        return engine.measure_read_only(dir / relative, "job");
    }
};

TEST(MeasureReadOnly, ASpentBudgetAnswersAtOnce) {
    for (double spent : {0.0, -0.25}) {
        Fixture f;
        f.engine.scan_state.read_only_measurement_remaining = spent;
        // The path does not exist: an answer proves nothing was read.
        EXPECT_EQ(f.measure("missing").value(), (ReadOnlyMeasurement{0, 0, false}));
        EXPECT_EQ(f.engine.progress_state.processed, 0);
        EXPECT_TRUE(f.events.empty());
        // An early answer costs nothing: the remaining budget is left as it was, even when already
        // negative.
        EXPECT_EQ(f.engine.scan_state.read_only_measurement_remaining, spent);
    }
}

TEST(MeasureReadOnly, StopsShortOfTwentyThousandEntries) {
    Fixture f;
    stdfs::create_directories(f.dir / "many");
    // Empty files are enough, since the limit is on entries. Closing each descriptor at once keeps
    // the loop within the process limit on open files.
    for (int i = 0; i < 30'000; ++i) {
        const int fd = ::open((f.dir / ("many/" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto measured = f.measure("many");
    ASSERT_TRUE(measured.has_value());
    // The root, 19,999 entries measured, the 20,000th counted and skipped.
    EXPECT_EQ(measured->count, 20'001);
    EXPECT_FALSE(measured->complete);
    EXPECT_EQ(f.engine.progress_state.processed, 20'001);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events[0]["label"], "Measuring protected contents");
}

TEST(MeasureReadOnly, CountsHardLinksOnceAndNeverFollowsALink) {
    Fixture f;
    write(f.dir / "linked/one", 9000);
    stdfs::create_hard_link(f.dir / "linked/one", f.dir / "linked/two");
    write(f.dir / "outside", 100'000);
    write(f.dir / "with-link/file", 10);
    stdfs::create_symlink(f.dir / "outside", f.dir / "with-link/to-outside");
    stdfs::create_symlink(f.dir / "outside", f.dir / "root-link");
    write(f.dir / "file", 5000);

    // Three entries are the folder and its two names, but the bytes are those of one file. The
    // folder's own blocks are not added.
    EXPECT_EQ(f.measure("linked").value(), (ReadOnlyMeasurement{allocated(f.dir / "linked/one"), 3, true}));
    // The link counts as an entry and makes the result incomplete, while the 100,000 bytes behind
    // it stay out. A link given as the root yields no entry at all.
    EXPECT_EQ(f.measure("with-link").value(), (ReadOnlyMeasurement{allocated(f.dir / "with-link/file"), 3, false}));
    EXPECT_EQ(f.measure("root-link").value(), (ReadOnlyMeasurement{0, 0, false}));
    EXPECT_EQ(f.measure("file").value(), (ReadOnlyMeasurement{allocated(f.dir / "file"), 1, true}));
    const auto missing = f.measure("missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().description(), "Cannot inspect missing: No such file or directory");
}

TEST(MeasureReadOnly, NeverMeasuredPlacesGiveOneUncountedEntry) {
    Fixture f;
    // The history folder is set to the first root measured below. The disk image uses mixed case
    // in its extension to show that the match ignores case.
    f.engine.settings.history_path = f.dir / "home/Library/Application Support/Orvane/History";
    write(f.engine.settings.history_path + "/session.json", 100);
    write(f.dir / "home/Library/CloudStorage/Drive/file", 100);
    write(f.dir / "Disk.SparseBundle/bands/0", 100);
    write(f.dir / "folder/inner.photoslibrary/x", 100);
    write(f.dir / "folder/file", 100);
    for (const char* root :
         {"home/Library/Application Support/Orvane/History", "home/Library/CloudStorage/Drive", "Disk.SparseBundle"})
        EXPECT_EQ(f.measure(root).value(), (ReadOnlyMeasurement{0, 1, false})) << root;
    // Inside a tree such a folder is counted as an entry and not entered.
    EXPECT_EQ(f.measure("folder").value(), (ReadOnlyMeasurement{allocated(f.dir / "folder/file"), 3, false}));
}

TEST(MeasureReadOnly, DoesNotEnterAnotherVolume) {
    Fixture f;
    write(f.dir / "tree/file", 10);
    stdfs::create_directories(f.dir / "tree/mnt");
    // Mounting usually needs privileges, so a refusal skips the test instead of failing it.
    if (::mount("tarnwell-test", (f.dir / "tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Written after the mount so that the file lands on the other volume. The expected count of
    // three covers the tree, its file and the mount point, but not this file.
    write(f.dir / "tree/mnt/inside", 10);
    const auto measured = f.measure("tree");
    ::umount2((f.dir / "tree/mnt").c_str(), MNT_DETACH);
    // Checked after the unmount, so that a failed check cannot leave the volume mounted under the
    // temporary folder.
    EXPECT_EQ(measured.value(), (ReadOnlyMeasurement{allocated(f.dir / "tree/file"), 3, false}));
}

TEST(MeasureReadOnly, TheDeadlineEndsItAndEveryMeasurementSpendsTheBudget) {
    Fixture f;
    for (int i = 0; i < 10; ++i) write(f.dir / ("tree/" + std::to_string(i)), 10);
    f.step = 500ms;  // every reading of the clock moves it on
    const auto measured = f.measure("tree");
    ASSERT_TRUE(measured.has_value());
    EXPECT_FALSE(measured->complete);
    // The root and ten files make eleven entries, so a smaller count proves the walk stopped
    // early.
    EXPECT_LT(measured->count, 11);
    // The small tolerance absorbs rounding when clock durations become a floating-point number of
    // seconds.
    EXPECT_LT(f.engine.scan_state.read_only_measurement_remaining, 1.0 + 1e-9);
    // What is left shortens the next deadline; once spent, nothing is measured.
    while (f.engine.scan_state.read_only_measurement_remaining > 0) ASSERT_TRUE(f.measure("tree").has_value());
    EXPECT_EQ(f.measure("tree").value(), (ReadOnlyMeasurement{0, 0, false}));
}

TEST(MeasureReadOnly, ACancelledJobFailsAndSpendsTheBudget) {
    Fixture f;
    write(f.dir / "tree/file", 10);
    // The moving clock makes the time used visible: even a measurement that ends in an error has
    // to take its share from the budget.
    f.step = 100ms;
    f.engine.cancel("job");
    const auto measured = f.measure("tree");
    ASSERT_FALSE(measured.has_value());
    EXPECT_EQ(measured.error().description(), "Cancelled");
    EXPECT_LT(f.engine.scan_state.read_only_measurement_remaining, 3.0);
}

}  // namespace
