/*
 * Checks version parsing, thermal states, the Linux watchers, the hand-driven fake and the bundle
 * paths. Thermal tests build a small imitation of the sysfs tree in a temporary folder and point
 * the code at it. The Linux watchers run on their own threads, so those tests use intervals of a
 * few milliseconds, atomic counters and waiting, while the fake is driven and checked step by step
 * on the test's own thread.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system/system.hpp"
#include "platform/system/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace ps = platform::system;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next step runs. Old contents are replaced.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// One trip point as sysfs shows it, with the temperature in thousandths of a degree Celsius: 80000
// is 80 degrees.
struct Trip {
    std::string type;
    long long temp;
};

// Trips are numbered by their place in the list, giving trip_point_0_type, trip_point_0_temp and
// so on. An empty `temp` leaves that file out, which stands for a zone that cannot be read.
void zone(const fs::path& root, int index, std::optional<long long> temp, const std::vector<Trip>& trips) {
    const auto folder = root / ("thermal_zone" + std::to_string(index));
    fs::create_directories(folder);
    if (temp) write(folder / "temp", std::to_string(*temp) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
        const auto stem = folder / ("trip_point_" + std::to_string(i));
        write(stem.string() + "_type", trips[i].type + "\n");
        write(stem.string() + "_temp", std::to_string(trips[i].temp) + "\n");
    }
}

// Polls until the predicate holds, so a passing test does not wait out the long deadline. The last
// call after the loop still counts a change that came while this thread was held up.
template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a busy machine
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

}  // namespace

TEST(SystemVersion, Parses) {
    struct Case {
        std::string text;
        std::optional<ps::SystemVersion> expected;
    };
    const std::vector<Case> cases = {
        {"14", ps::SystemVersion{14, 0, 0}},
        {"14.0", ps::SystemVersion{14, 0, 0}},
        {"15.2.1", ps::SystemVersion{15, 2, 1}},
        {"", std::nullopt},
        {"14.", std::nullopt},
        {".14", std::nullopt},
        {"14.0.0.1", std::nullopt},
        {"14a", std::nullopt},
        {"-1", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::parse_version(c.text), c.expected) << c.text;
}

// The constructor reads the variable, so each change must come before the system is made. It
// belongs to the whole process and is cleared at both ends, to keep out an inherited value and to
// leave none for later tests.
TEST(SystemVersion, DefaultsTo14AndFollowsTheEnvironment) {
    ::unsetenv("TARNWELL_SYSTEM_VERSION");
    EXPECT_EQ(ps::make_linux_system({.watch_sleep = false})->version(), (ps::SystemVersion{14, 0, 0}));
    ::setenv("TARNWELL_SYSTEM_VERSION", "15.1", 1);
    EXPECT_EQ(ps::make_linux_system({.watch_sleep = false})->version(), (ps::SystemVersion{15, 1, 0}));
    ::setenv("TARNWELL_SYSTEM_VERSION", "fifteen", 1);
    // "fifteen" does not parse, so the version given in the options survives. It differs from the
    // default of 14 to show which of the two was kept.
    EXPECT_EQ(ps::make_linux_system({.watch_sleep = false, .version = {13, 6, 0}})->version(),
              (ps::SystemVersion{13, 6, 0}));
    ::unsetenv("TARNWELL_SYSTEM_VERSION");
}

TEST(ThermalZones, StateFromTripPoints) {
    struct Case {
        std::string name;
        std::optional<long long> temp;
        std::vector<Trip> trips;
        ps::ThermalState expected;
    };
    // One trip for each type the code knows, in rising order, so a single list serves for every
    // state.
    const std::vector<Trip> full = {{"active", 60000}, {"passive", 80000}, {"hot", 95000}, {"critical", 105000}};
    // Reaching a trip exactly is enough: 60000 against an active trip of 60000 is already fair.
    // Trips at zero or below are ignored, or the 40000 case would come out as critical.
    const std::vector<Case> cases = {
        {"below every trip", 40000, full, ps::ThermalState::nominal},
        {"at the active trip", 60000, full, ps::ThermalState::fair},
        {"past passive", 85000, full, ps::ThermalState::serious},
        {"past hot", 96000, full, ps::ThermalState::critical},
        {"past critical only", 110000, {{"critical", 105000}}, ps::ThermalState::critical},
        {"unused trip at zero", 40000, {{"critical", 0}, {"passive", -1}}, ps::ThermalState::nominal},
        {"unknown trip type", 90000, {{"weird", 10000}}, ps::ThermalState::nominal},
        {"no temperature", std::nullopt, full, ps::ThermalState::nominal},
        {"no trips", 120000, {}, ps::ThermalState::nominal},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so trip files from a longer list cannot leak into the next.
        TempDir root;
        zone(root.path(), 0, c.temp, c.trips);
        EXPECT_EQ(ps::thermal_state_of_zones(root.path()), c.expected) << c.name;
    }
}

// Zone 1 at 90000 is past passive but short of its critical trip, so it is serious, and it
// outranks the nominal zone 0. The cooling device sits in the same folder, as in sysfs, and must
// be passed over by its name.
TEST(ThermalZones, HottestZoneWinsAndMissingRootIsNominal) {
    TempDir root;
    zone(root.path(), 0, 40000, {{"passive", 80000}});
    zone(root.path(), 1, 90000, {{"passive", 80000}, {"critical", 100000}});
    write(root.fs_path() / "cooling_device0" / "type", "Processor\n");
    EXPECT_EQ(ps::thermal_state_of_zones(root.path()), ps::ThermalState::serious);
    EXPECT_EQ(ps::thermal_state_of_zones((root.fs_path() / "absent").string()), ps::ThermalState::nominal);
}

TEST(LinuxSystem, ThermalChangeFiresOnceStateMoves) {
    TempDir root;
    zone(root.path(), 0, 40000, {{"passive", 80000}});
    auto system = ps::make_linux_system({.thermal_root = root.path(),
                                         .pressure_file = (root.fs_path() / "no-pressure").string(),
                                         .thermal_interval = std::chrono::milliseconds(5),
                                         .watch_sleep = false});
    // Atomic because the callback runs on the watcher's thread while the test reads the count.
    std::atomic<int> changes = 0;
    auto subscription = system->on_thermal_change([&] { ++changes; });
    // Room for about six checks without a change. The watcher must also have taken its nominal
    // baseline by now; if it first looked after the rewrite below, it would see no change at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(changes.load(), 0);
    // A check that catches the file empty during the rewrite reads as nominal, the state it
    // already had, so the count still goes up just once.
    write(root.fs_path() / "thermal_zone0" / "temp", "85000\n");
    ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));
    EXPECT_EQ(system->thermal_state(), ps::ThermalState::serious);
    // From here the watcher keeps running and sees the zone cool down again, but with the listener
    // gone the count must stay at 1.
    subscription.reset();
    write(root.fs_path() / "thermal_zone0" / "temp", "40000\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(changes.load(), 1);
}

// The thermal root does not exist and stays nominal, and without a pressure file that watcher
// returns at once. Sleep watching is left on, so where a system bus exists its thread is really
// waiting in poll and has to be woken to stop.
TEST(LinuxSystem, MissingSourcesNeverFireAndStopCleanly) {
    TempDir root;
    auto system = ps::make_linux_system({.thermal_root = (root.fs_path() / "none").string(),
                                         .pressure_file = (root.fs_path() / "none").string(),
                                         .thermal_interval = std::chrono::milliseconds(5),
                                         .watch_sleep = true});
    std::atomic<int> fired = 0;
    auto a = system->on_thermal_change([&] { ++fired; });
    auto b = system->on_memory_pressure([&](ps::MemoryPressure) { ++fired; });
    auto c = system->on_will_sleep([&] { ++fired; });
    auto d = system->on_did_wake([&] { ++fired; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(system->thermal_state(), ps::ThermalState::nominal);
    // The four subscriptions are still held, so they are released only after the system has gone.
    system.reset();  // joins the watchers; a hang here fails by timeout
}

// The results are read straight after the calls without waiting, so the fake has to run its
// listeners before each call returns.
TEST(FakeSystem, DrivesEachSourceAndForgetsRemovedListeners) {
    ps::FakeSystem system;
    std::vector<std::string> seen;
    // Reads the state from inside the callback, so the fake must store the new state before it
    // notifies.
    auto thermal = system.on_thermal_change([&] { seen.push_back("thermal " + std::to_string(int(system.thermal_state()))); });
    auto sleep = system.on_will_sleep([&] { seen.push_back("sleep"); });
    auto wake = system.on_did_wake([&] { seen.push_back("wake"); });
    auto pressure = system.on_memory_pressure(
        [&](ps::MemoryPressure level) { seen.push_back(level == ps::MemoryPressure::critical ? "critical" : "warning"); });
    system.set_thermal_state(ps::ThermalState::critical);
    system.will_sleep();
    system.did_wake();
    system.memory_pressure(ps::MemoryPressure::warning);
    system.memory_pressure(ps::MemoryPressure::critical);
    // The 3 is the numeric value of the critical state, so reordering the enumerators fails here.
    EXPECT_EQ(seen, (std::vector<std::string>{"thermal 3", "sleep", "wake", "warning", "critical"}));
    EXPECT_EQ(system.listener_count(), 4u);
    // Two ways to let go, reset and assigning an empty subscription, must both remove the
    // listener. The next two calls then add nothing to the five entries, and only thermal and wake
    // remain.
    sleep.reset();
    pressure = {};
    system.will_sleep();
    system.memory_pressure(ps::MemoryPressure::warning);
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(system.listener_count(), 2u);
}

TEST(FakeSystem, ListenerMayRemoveItselfWhileFiring) {
    ps::FakeSystem system;
    int calls = 0;
    // Declared before the listener so the lambda can capture it by reference; it is filled in
    // before the first event.
    ps::Subscription self;
    self = system.on_will_sleep([&] {
        ++calls;
        self.reset();
    });
    system.will_sleep();
    system.will_sleep();
    EXPECT_EQ(calls, 1);
}

#include "platform/system/bundle.hpp"

// The bundle is the folder ending in .app above Contents/MacOS, and helpers then live in
// Contents/Helpers. Without that ending, as in /opt/Contents/MacOS, the program's own folder
// serves for both. A program directly under the root must give "/" and a helper path with a single
// slash.
TEST(Bundle, PathsInsideAndOutsideAnApplicationBundle) {
    struct Case {
        std::string program;
        std::string bundle;
        std::string helper;
    };
    const std::vector<Case> cases = {
        {"/opt/tarnwell.app/Contents/MacOS/tarnwell", "/opt/tarnwell.app",
         "/opt/tarnwell.app/Contents/Helpers/tarnwell-scan-worker"},
        {"/tarnwell.app/Contents/MacOS/tarnwell", "/tarnwell.app", "/tarnwell.app/Contents/Helpers/tarnwell-scan-worker"},
        {"/build/native/read-worker/tarnwell", "/build/native/read-worker", "/build/native/read-worker/tarnwell-scan-worker"},
        {"/opt/Contents/MacOS/tarnwell", "/opt/Contents/MacOS", "/opt/Contents/MacOS/tarnwell-scan-worker"},
        {"/tarnwell", "/", "/tarnwell-scan-worker"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ps::bundle_path_of(c.program), c.bundle) << c.program;
        EXPECT_EQ(ps::helper_path_of(c.program, "tarnwell-scan-worker"), c.helper) << c.program;
    }
    // Asks about the test program itself, so renaming its executable breaks the last check.
    const auto program = ps::running_program();
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->ends_with("/platform_system_tests"));
}
