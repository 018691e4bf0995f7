// Memory pressure as the pause means it: every task stalled on memory while
// little is left. Recorded files from real machines on both sides, then a
// process made to reclaim hard under a cgroup's memory limit.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/memory.hpp"
#include "platform/system/system.hpp"
#include "test_support/temp_dir.hpp"

namespace ps = platform::system;
namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string pressure(const char* some, const char* full) {
    return std::string("some avg10=") + some + " avg60=0.55 avg300=0.41 total=918273645\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=1234567\n";
}

std::string meminfo(unsigned long long total_kib, unsigned long long available_kib) {
    return "MemTotal:       " + std::to_string(total_kib) + " kB\nMemFree:         1048576 kB\nMemAvailable:   " +
           std::to_string(available_kib) + " kB\nBuffers:          102400 kB\nCached:          4194304 kB\n";
}

constexpr unsigned long long kTotal = 24'103'000;  // a 23 GB machine, in KiB

}  // namespace

TEST(MemoryPressure, JudgesRecordedMachines) {
    struct Case {
        const char* name;
        std::string pressure;
        std::string meminfo;
        std::optional<ps::MemoryPressure> expected;
    };
    const std::vector<Case> cases = {
        // The machine of the false pauses: 14 of 23 GB free, 0.5-0.7 % of
        // some-task stalls, no full stall.
        {"idle desktop", pressure("0.62", "0.00"), meminfo(kTotal, 14'680'064), std::nullopt},
        {"build load with memory free", pressure("38.20", "0.85"), meminfo(kTotal, 9'437'184), std::nullopt},
        {"reclaim stalls with memory free", pressure("61.00", "12.40"), meminfo(kTotal, 7'340'032), std::nullopt},
        {"little left but nothing stalls", pressure("0.10", "0.00"), meminfo(kTotal, 481'000), std::nullopt},
        {"short and stalling", pressure("20.11", "3.02"), meminfo(kTotal, 1'900'000), ps::MemoryPressure::warning},
        {"thrashing", pressure("88.70", "41.90"), meminfo(kTotal, 240'000), ps::MemoryPressure::critical},
        // The bounds: exactly 10 % left is not short, exactly 1 % stalled is.
        {"room at the bound", pressure("5.00", "5.00"), meminfo(1'000'000, 100'000), std::nullopt},
        {"stall at the bound", pressure("5.00", "1.00"), meminfo(1'000'000, 99'999), ps::MemoryPressure::warning},
        {"stall just under", pressure("5.00", "0.99"), meminfo(1'000'000, 50'000), std::nullopt},
        {"critical stall, warning room", pressure("50.00", "30.00"), meminfo(1'000'000, 50'000),
         ps::MemoryPressure::warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stall = ps::full_stall_of(c.pressure);
        const auto room = ps::room_of_meminfo(c.meminfo);
        ASSERT_TRUE(stall && room);
        EXPECT_EQ(ps::judge_memory(*stall, *room), c.expected);
    }
    EXPECT_FALSE(ps::full_stall_of("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"));
    EXPECT_FALSE(ps::full_stall_of("full avg10=x avg60=0.00\n"));
    EXPECT_FALSE(ps::room_of_meminfo("MemTotal: 100 kB\n"));
    EXPECT_EQ(ps::room_of_meminfo(meminfo(100, 25))->available, 25u * 1024);
}

TEST(MemoryPressure, RoomUnderACgroupLimit) {
    TempDir root;
    const auto v2 = root.fs_path() / "v2";
    write_text(v2 / "memory.max", "max\n");
    write_text(v2 / "memory.current", "1000\n");
    EXPECT_FALSE(ps::room_of_cgroup(v2.string()));
    write_text(v2 / "memory.max", "104857600\n");
    write_text(v2 / "memory.current", "99614720\n");
    auto room = ps::room_of_cgroup(v2.string());
    ASSERT_TRUE(room);
    EXPECT_EQ(room->total, 104857600u);
    EXPECT_EQ(room->available, 104857600u - 99614720u);
    write_text(v2 / "memory.current", "104861696\n");  // over the limit while reclaiming
    EXPECT_EQ(ps::room_of_cgroup(v2.string())->available, 0u);

    const auto v1 = root.fs_path() / "v1";
    write_text(v1 / "memory.limit_in_bytes", "9223372036854771712\n");
    write_text(v1 / "memory.usage_in_bytes", "5000\n");
    EXPECT_FALSE(ps::room_of_cgroup(v1.string()));
    write_text(v1 / "memory.limit_in_bytes", "67108864\n");
    EXPECT_EQ(ps::room_of_cgroup(v1.string())->available, 67108864u - 5000u);
    EXPECT_FALSE(ps::room_of_cgroup((root.fs_path() / "absent").string()));
}

TEST(MemoryPressure, FindsTheNearestLimitedGroup) {
    TempDir dir;
    const auto pure = dir.fs_path() / "pure";
    write_text(pure / "cgroup.controllers", "cpu memory\n");
    write_text(pure / "user.slice/memory.max", "1073741824\n");
    write_text(pure / "user.slice/memory.current", "1000\n");
    write_text(pure / "user.slice/app.scope/memory.max", "max\n");
    write_text(pure / "user.slice/app.scope/memory.current", "1000\n");
    const auto hybrid = dir.fs_path() / "hybrid";
    write_text(hybrid / "unified/memory.pressure", pressure("0.00", "0.00"));
    write_text(hybrid / "memory/api/job/memory.limit_in_bytes", "536870912\n");
    write_text(hybrid / "memory/api/job/memory.usage_in_bytes", "1000\n");
    write_text(hybrid / "memory/memory.limit_in_bytes", "9223372036854771712\n");
    write_text(hybrid / "memory/memory.usage_in_bytes", "1000\n");

    struct Case {
        const char* name;
        std::string own;
        fs::path root;
        std::optional<ps::MemoryGroup> expected;
    };
    const std::vector<Case> cases = {
        {"v2, limit above the leaf", "0::/user.slice/app.scope\n", pure,
         ps::MemoryGroup{(pure / "user.slice").string(), (pure / "user.slice/memory.pressure").string()}},
        {"v2, no limit on the way", "0::/system.slice\n", pure, std::nullopt},
        {"hybrid, v1 limit counted by the v2 group", "9:name=systemd:/\n4:memory:/api/job\n0::/\n", hybrid,
         ps::MemoryGroup{(hybrid / "memory/api/job").string(), (hybrid / "unified/memory.pressure").string()}},
        {"hybrid, no limit", "4:cpu,memory:/\n0::/\n", hybrid, std::nullopt},
        {"nothing readable", "garbage\n", dir.fs_path() / "none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = ps::limited_group_of(c.own, c.root.string());
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->limit_folder, c.expected->limit_folder);
        EXPECT_EQ(found->pressure_file, c.expected->pressure_file);
    }
}

// A recorded pressure file takes no kernel trigger: the source reads it at
// its interval and fires only while the files say memory is short.
TEST(MemoryPressure, SourceFollowsRecordedFiles) {
    TempDir root;
    const auto pressure_file = root.fs_path() / "pressure";
    const auto meminfo_file = root.fs_path() / "meminfo";
    write_text(pressure_file, pressure("0.62", "0.00"));
    write_text(meminfo_file, meminfo(kTotal, 14'680'064));
    auto system = ps::make_linux_system({.thermal_root = (root.fs_path() / "none").string(),
                                         .pressure_file = pressure_file.string(),
                                         .meminfo_file = meminfo_file.string(),
                                         .pressure_interval = std::chrono::milliseconds(5),
                                         .watch_sleep = false});
    std::atomic<int> warnings = 0;
    std::atomic<int> criticals = 0;
    auto subscription = system->on_memory_pressure(
        [&](ps::MemoryPressure level) { ++(level == ps::MemoryPressure::critical ? criticals : warnings); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(warnings.load() + criticals.load(), 0);

    write_text(meminfo_file, meminfo(kTotal, 240'000));
    write_text(pressure_file, pressure("88.70", "41.90"));
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         criticals.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(criticals.load(), 0);
    EXPECT_EQ(warnings.load(), 0);
    subscription.reset();
    system.reset();  // joins the watcher
}

namespace {

// A memory-limited cgroup made here, with the pressure file that counts its
// tasks: v2 with its memory controller, or a hybrid whose memory controller
// is on v1 beside a v2 hierarchy. Empty `skip` means it was made.
struct LimitedGroup {
    std::string skip;
    std::vector<std::string> folders;  // where a task is put; removed in reverse
    std::string limit_folder;
    std::string pressure_file;

    explicit LimitedGroup(std::uint64_t limit) {
        if (::geteuid() != 0) {
            skip = "making a cgroup needs root";
            return;
        }
        const std::string name = "tarnwell-pressure-" + std::to_string(::getpid());
        std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
        std::string text((std::istreambuf_iterator<char>(controllers)), {});
        if (text.find("memory") != std::string::npos) {
            std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+memory";
            if (!make("/sys/fs/cgroup/" + name)) return;
            limit_folder = pressure_file = folders.back();
            pressure_file += "/memory.pressure";
            if (!set(limit_folder + "/memory.max", std::to_string(limit))) return;
        } else if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes") &&
                   fs::exists("/sys/fs/cgroup/unified/cgroup.procs")) {
            if (!make("/sys/fs/cgroup/memory/" + name) || !make("/sys/fs/cgroup/unified/" + name)) return;
            limit_folder = folders[0];
            pressure_file = folders[1] + "/memory.pressure";
            if (!set(limit_folder + "/memory.limit_in_bytes", std::to_string(limit))) return;
        } else {
            skip = "no cgroup hierarchy with a memory controller under /sys/fs/cgroup";
            return;
        }
        if (!fs::exists(pressure_file)) skip = "the kernel keeps no pressure file for cgroups (PSI is off)";
    }
    ~LimitedGroup() {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    }

    bool make(const std::string& folder) {
        if (::mkdir(folder.c_str(), 0755) != 0) {
            skip = "cannot make the cgroup " + folder + ": " + std::strerror(errno);
            return false;
        }
        folders.push_back(folder);
        return true;
    }
    bool set(const std::string& file, const std::string& value) {
        std::ofstream out(file);
        out << value;
        out.flush();
        if (!out) skip = "cannot write " + file;
        return static_cast<bool>(out);
    }
    bool enter(pid_t pid) const {
        for (const auto& folder : folders) {
            std::ofstream out(folder + "/cgroup.procs");
            out << pid;
            out.flush();
            if (!out) return false;
        }
        return true;
    }
};

// Reads a file a tenth larger than the group's limit over and over, each
// block twice through two descriptors, which marks its pages as the working
// set: every pass evicts pages it needs again soon after, and the kernel
// counts each read back as a stall on memory however slow the disk is. Page
// cache that nothing maps can always be reclaimed, so the limit never calls
// in the OOM killer; and with no anonymous memory to hold, swap cannot make
// room for the file either.
[[noreturn]] void thrash(const std::string& file, std::size_t size) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int first = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int second = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (first < 0 || second < 0) ::_exit(3);
    // Pages the parent left cached count against its group, not this one.
    (void)::posix_fadvise(first, 0, 0, POSIX_FADV_DONTNEED);
    static char block[64 << 10];  // no allocation in a child forked beside threads
    while (true) {
        for (std::size_t at = 0; at < size; at += sizeof block) {
            const auto offset = static_cast<off_t>(at);
            if (::pread(first, block, sizeof block, offset) <= 0 || ::pread(second, block, sizeof block, offset) <= 0)
                ::_exit(4);
        }
    }
}

std::string ending_of(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST(MemoryPressure, FiresWhenAProcessUnderALimitReclaimsHard) {
    constexpr std::size_t kLimit = 64u << 20;
    constexpr std::size_t kWorkingSet = kLimit + kLimit / 10;
    LimitedGroup group(kLimit);
    if (!group.skip.empty()) GTEST_SKIP() << group.skip;

    // On disk, not in /tmp's memory: evicted pages must be read back.
    TempDir dir("tw-pressure", fs::current_path().string());
    const std::string file = dir / "working-set";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < kWorkingSet; i += block.size()) out << block;
    }
    {
        // Clean pages, which the child can drop from the cache; only this
        // file's, not every other build's on a busy machine.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fdatasync(fd), 0);
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }

    auto system = ps::make_linux_system({.thermal_root = (dir.fs_path() / "none").string(),
                                         .pressure_file = group.pressure_file,
                                         .memory_limit_folder = group.limit_folder,
                                         .watch_sleep = false});
    std::atomic<int> fired = 0;
    auto subscription = system->on_memory_pressure([&](ps::MemoryPressure) { ++fired; });

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char go = 0;
        ::close(ready[1]);
        if (::read(ready[0], &go, 1) != 1) ::_exit(5);
        thrash(file, kWorkingSet);
    }
    ::close(ready[0]);
    const bool entered = group.enter(child);
    (void)!::write(ready[1], "g", 1);
    ::close(ready[1]);
    // A few seconds on an idle machine; the bound leaves room for a slow disk
    // and two cores shared with other work.
    const auto started = std::chrono::steady_clock::now();
    std::optional<int> ended;
    if (entered) {
        const auto deadline = started + std::chrono::seconds(120);
        while (fired.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                ended = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ifstream pressure_file(group.pressure_file);
    const std::string pressure_text((std::istreambuf_iterator<char>(pressure_file)), {});
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    subscription.reset();
    system.reset();
    ASSERT_TRUE(entered) << "the child could not be put into " << group.limit_folder;
    ASSERT_FALSE(ended) << "the thrashing child ended after " << waited << " s: " << ending_of(*ended);
    EXPECT_GT(fired.load(), 0) << "no pressure from " << group.pressure_file << " in " << waited << " s:\n"
                               << pressure_text;
}

namespace {

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// 64 MiB of small blocks freed below one that stays, so the heap's top
// cannot shrink by itself: only handing free pages back lowers the size.
struct Freed {
    long before_return = 0;
    long after_return = 0;
};
Freed free_below_a_kept_block() {
    constexpr std::size_t kBlocks = 128 * 1024, kBlock = 512;
    std::vector<char*> blocks(kBlocks);
    for (char*& block : blocks) {
        block = new char[kBlock];
        std::memset(block, 0x5a, kBlock);
    }
    char* kept = new char[kBlock];
    std::memset(kept, 1, kBlock);
    for (char* block : blocks) delete[] block;
    Freed out;
    out.before_return = resident_bytes();
    ps::return_free_memory();
    out.after_return = resident_bytes();
    delete[] kept;
    return out;
}

}  // namespace

TEST(ReturnFreeMemory, GivesBackWhatTheHeapKeeps) {
    for (const bool own_thread : {false, true}) {
        Freed freed;
        if (own_thread) std::thread([&] { freed = free_below_a_kept_block(); }).join();  // an arena of its own
        else freed = free_below_a_kept_block();
        EXPECT_GT(freed.before_return - freed.after_return, 32L << 20)
            << (own_thread ? "another thread's arena" : "the main arena") << ": " << freed.before_return << " -> "
            << freed.after_return;
    }
}
