/*
 * Runs real child processes and kernel pipes through the process library and checks what comes
 * back: exit status, captured output and error numbers. Many cases build a SpawnOptions with
 * shell(), run it to its end with run_ok() and compare the RunResult; others hold a Child from
 * spawn() and poll, signal and reap it by hand. Cases that kill descendants read the pid from the
 * script's own output and follow it in /proc through gone_within(). Signal actions and environment
 * variables belong to the whole test process, so a case that changes one puts it back.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace pp = platform::process;
using namespace std::chrono_literals;

namespace {

// The script travels as one argument after -c, so sh parses it whole. PATH is the child's entire
// environment and lets scripts call sleep or head by bare name.
pp::SpawnOptions shell(std::string script) {
    pp::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", std::move(script)};
    options.environment = {"PATH=/usr/bin:/bin"};
    return options;
}

// A failed run is recorded with EXPECT because ASSERT needs a void function. The caller then goes
// on with a default RunResult, so its own checks may fail too.
pp::RunResult run_ok(const pp::SpawnOptions& options, pp::RunLimits limits = {}) {
    auto result = pp::run(options, limits);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result ? std::move(*result) : pp::RunResult{};
}

// A process is gone once it has no /proc entry or is a zombie nobody reaped yet.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
    // from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the state
    // letter, hence close + 2.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls against the steady clock, so a change of wall time cannot stretch or cut the wait. The
// last look catches a process that ended during the final sleep.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return gone(pid);
}

}  // namespace

TEST(ProcessRun, ReportsExitCodesAndSignals) {
    struct Case {
        const char* script;
        // In order: whether the child exited on its own, its exit code, and the signal that ended
        // it.
        pp::ExitStatus status;
        // What status() makes of it: the exit code, or -1 for a death by signal.
        int shown;
    };
    const Case cases[] = {
        {"exit 0", {true, 0, 0}, 0},
        {"exit 3", {true, 3, 0}, 3},
        {"exit 255", {true, 255, 0}, 255},
        {"kill -TERM $$", {false, 0, SIGTERM}, -1},
        {"kill -KILL $$", {false, 0, SIGKILL}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = run_ok(shell(c.script));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.status.status(), c.shown);
        EXPECT_FALSE(result.deadline_exceeded);
        EXPECT_FALSE(result.output_unclosed);
    }
}

TEST(ProcessRun, KillsAHangingChildAtItsDeadline) {
    // What it wrote before the deadline is kept. A busy machine may reach the
    // deadline before it writes; that round is tried again with a longer one.
    bool wrote = false;
    // Doubling from 300 ms to 9600 ms gives six rounds at most.
    for (auto deadline = 300ms; !wrote && deadline <= 9600ms; deadline *= 2) {
        const auto started = std::chrono::steady_clock::now();
        // exec puts sleep in the shell's place, so no second process is left holding the output
        // open.
        const auto result = run_ok(shell("echo started; exec sleep 30"), {.deadline = deadline});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(result.deadline_exceeded);
        EXPECT_EQ(result.status, (pp::ExitStatus{false, 0, SIGKILL}));
        wrote = !result.output.kept.empty();
        if (wrote) EXPECT_EQ(result.output.kept, "started\n");
        EXPECT_GE(took, deadline);
        // Even at the longest deadline the limit is 9.6 + 15 = 24.6 s, still short of the 30 s
        // sleep, so only a kill can meet it.
        EXPECT_LT(took, deadline + 15s) << "waited for the child's own end";
    }
    EXPECT_TRUE(wrote) << "the child never wrote";
}

TEST(ProcessRun, KillsTheWholeGroupWhenADescendantKeepsTheOutputOpen) {
    // The shell exits at once; the background sleep still holds standard output.
    const auto result = run_ok(shell("sleep 30 & echo $!; exit 0"), {.close_grace = 100ms});
    // The shell ended by itself, so the unclosed output is reported apart from both its exit
    // status and the deadline.
    EXPECT_TRUE(result.output_unclosed);
    EXPECT_FALSE(result.deadline_exceeded);
    EXPECT_EQ(result.status, (pp::ExitStatus{true, 0, 0}));
    // $! is the pid of the background sleep; stoi stops at the newline that echo adds.
    const pid_t grandchild = std::stoi(result.output.kept);
    EXPECT_TRUE(gone_within(grandchild, 30s));  // a busy machine reaps slowly
}

TEST(ProcessRun, KillsDescendantsAtTheDeadline) {
    // A busy machine may reach the deadline before the shell names its
    // child; that round is tried again with a longer one.
    bool named = false;
    for (auto deadline = 200ms; !named && deadline <= 12800ms; deadline *= 2) {
        // The shell's wait keeps it alive beside the sleep, so the deadline strikes while both
        // run.
        const auto result = run_ok(shell("sleep 30 & echo $!; wait"), {.deadline = deadline});
        EXPECT_TRUE(result.deadline_exceeded);
        // The newline is the last byte echo writes, so seeing it means the pid arrived whole. A
        // number cut short could name another process.
        named = result.output.kept.ends_with('\n');
        if (named) EXPECT_TRUE(gone_within(std::stoi(result.output.kept), 30s));  // a busy machine reaps slowly
    }
    EXPECT_TRUE(named) << "the shell never named its child";
}

TEST(ProcessRun, KeepsOutputUpToItsCapAndDrainsTheRest) {
    struct Case {
        std::size_t bytes;
        std::size_t cap;
    };
    // The rows sit on both sides of the cap: 65536 bytes fit exactly, 65537 lose one, and a cap of
    // 0 keeps nothing yet still counts 10.
    for (const Case c : {Case{65536, 65536}, Case{65537, 65536}, Case{300000, 65536}, Case{10, 0}}) {
        SCOPED_TRACE(c.bytes);
        const auto result = run_ok(shell("head -c " + std::to_string(c.bytes) + " /dev/zero"), {.output_cap = c.cap});
        // A clean exit shows the pipe was read past the cap. Otherwise head would block on a full
        // pipe in the 300000 row, or die of SIGPIPE.
        EXPECT_EQ(result.status, (pp::ExitStatus{true, 0, 0}));
        EXPECT_EQ(result.output.kept.size(), std::min(c.bytes, c.cap));
        EXPECT_EQ(result.output.total, c.bytes);
        EXPECT_EQ(result.output.truncated(), c.bytes > c.cap);
    }
}

TEST(ProcessRun, CapturesStandardErrorSeparately) {
    auto options = shell("echo out; echo err >&2; exit 1");
    options.errors = pp::Stdio::Pipe;
    const auto result = run_ok(options);
    EXPECT_EQ(result.output.kept, "out\n");
    EXPECT_EQ(result.errors.kept, "err\n");
    EXPECT_EQ(result.status.status(), 1);
}

TEST(ProcessRun, SendsBothStreamsToOneDescriptorInWriteOrder) {
    char name[] = "/tmp/tarnwell-process-XXXXXX";
    // The name is removed right after opening, so the file lives only as long as its descriptors
    // and leaves nothing behind.
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    auto options = shell("echo one; echo two >&2; echo three; echo four >&2");
    options.output = pp::Stdio::Descriptor;
    options.errors = pp::Stdio::Descriptor;
    // Both streams share one open file and thus one offset, which puts each echo after the one
    // before.
    options.descriptor = fd;
    const auto result = run_ok(options);
    EXPECT_EQ(result.status.status(), 0);
    EXPECT_TRUE(result.output.kept.empty());
    char buffer[64] = {};
    // pread brings its own offset of 0. The child's writes moved the shared offset to the end,
    // where a plain read would find nothing.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "one\ntwo\nthree\nfour\n");

    options.descriptor = -1;
    auto refused = pp::spawn(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EBADF);
}

TEST(ProcessPipe, ReadsWaitsAndWritesOnNonblockingEnds) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    pp::UniqueFd reader(ends[0]), writer(ends[1]);
    char buffer[8];
    // A timeout is 0 from wait_ready, an empty pipe is nullopt from read_some, and a count of 0
    // from read_some is kept for end of file.
    EXPECT_EQ(pp::wait_ready(reader.get(), POLLIN, 0ms).value(), 0);
    EXPECT_EQ(pp::read_some(reader.get(), buffer).value(), std::nullopt);  // nothing yet

    // more than a pipe holds, drained by another thread while it waits
    const std::string data(1 << 20, 'x');
    std::string got;
    // A Linux pipe holds 64 KiB by default against the 1 MiB sent, so write_all cannot finish
    // unless someone reads meanwhile.
    std::thread drain([&] {
        char chunk[65536];
        // Counts bytes because end of file cannot come yet: the writer stays open until after the
        // join.
        while (got.size() < data.size()) {
            if (pp::wait_ready(reader.get(), POLLIN, 1000ms).value() == 0) continue;
            if (auto n = pp::read_some(reader.get(), chunk).value()) got.append(chunk, *n);
        }
    });
    EXPECT_TRUE(pp::write_all(writer.get(), data).has_value());
    drain.join();
    EXPECT_EQ(got, data);

    writer.reset();
    EXPECT_NE(pp::wait_ready(reader.get(), POLLIN, 1000ms).value() & POLLHUP, 0);
    EXPECT_EQ(pp::read_some(reader.get(), buffer).value(), std::optional<std::size_t>(0));  // end of file
    // The number is kept past the close to ask about a descriptor that is no longer open. Nothing
    // may open another one in between, or the number could be in use again.
    const int closed = reader.get();
    reader.reset();
    EXPECT_NE(pp::wait_ready(closed, POLLIN, 0ms).value() & POLLNVAL, 0);
    EXPECT_EQ(pp::read_some(closed, buffer).error().code, EBADF);
}

TEST(ProcessPipe, WritingToAClosedReaderIsEpipe) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    pp::UniqueFd writer(ends[1]);
    ::close(ends[0]);
    struct sigaction ignore {
    }, previous{};
    // Under its default action SIGPIPE would end the test program before write_all could return
    // EPIPE. The old action comes back before the checks, so a failed ASSERT cannot leave it
    // changed.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    auto r = pp::write_all(writer.get(), "line\n");
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EPIPE);
    EXPECT_TRUE(pp::write_all(writer.get(), "").has_value());  // nothing to write, nothing tried
}

TEST(ProcessPipe, BrokenPipesAreAnswersNotSignals) {
    // Writes into a pipe whose reader is already closed and returns the error number. A pipe that
    // could not be made gives 0, which fails the EPIPE checks too.
    const auto epipe_write = [] {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
        pp::UniqueFd writer(ends[1]);
        ::close(ends[0]);
        auto r = pp::write_all(writer.get(), "x");
        return r ? 0 : r.error().code;
    };
    // sigpending looks at the calling thread and the process, so this must run on the thread that
    // did the write.
    const auto pending = [] {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    };
    // blocked: the signal waits on the thread until it is dropped
    std::thread([&] {
        // The signal mask belongs to the thread, so the block ends with this short-lived one. A
        // blocked signal is not ignored: the write returns EPIPE and SIGPIPE stays pending.
        pp::block_broken_pipes_in_thread();
        EXPECT_EQ(epipe_write(), EPIPE);
        EXPECT_TRUE(pending());
        pp::drop_pending_broken_pipes();
        EXPECT_FALSE(pending());
    }).join();

    struct sigaction previous {};
    // A null new action only reads the current one, saved here because the next call changes it
    // for the whole process.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &previous), 0);
    pp::ignore_broken_pipes();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_EQ(epipe_write(), EPIPE);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ProcessSpawn, PassesExactlyTheGivenEnvironment) {
    setenv("TARNWELL_SHOULD_NOT_LEAK", "1", 1);
    pp::SpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment = {"LC_ALL=C", "HOME=/nonexistent"};
    const auto result = run_ok(options);
    unsetenv("TARNWELL_SHOULD_NOT_LEAK");
    // env prints its variables in the order it received them, so this checks order as well as
    // content.
    EXPECT_EQ(result.output.kept, "LC_ALL=C\nHOME=/nonexistent\n");
}

TEST(ProcessSpawn, ChildSeesOnlyItsStandardDescriptors) {
    // One descriptor without close-on-exec, as code outside ours might leave.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    pp::SpawnOptions options;
    options.program = "/bin/ls";
    // ls resolves /proc/self to itself, so it lists the child's descriptors; a leaked one would
    // add another number.
    options.arguments = {"/proc/self/fd"};
    const auto result = run_ok(options);
    ::close(stray);
    // ls itself holds one more while it reads the folder.
    EXPECT_EQ(result.output.kept, "0\n1\n2\n3\n");
}

TEST(ProcessSpawn, RunsInItsOwnGroupInTheGivenFolder) {
    // Field 5 of stat is the process group. It equals $$ only if the shell leads its own group.
    auto options = shell("cut -d' ' -f5 /proc/$$/stat; echo $$; pwd");
    options.working_directory = "/tmp";
    const auto result = run_ok(options);
    std::istringstream lines(result.output.kept);
    std::string group, pid, folder;
    std::getline(lines, group);
    std::getline(lines, pid);
    std::getline(lines, folder);
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, std::to_string(::getpgrp()));
    EXPECT_EQ(folder, "/tmp");
}

TEST(ProcessSpawn, ResetsIgnoredSignalsForTheChild) {
    struct sigaction ignore {};
    struct sigaction saved {};
    // An ignored signal stays ignored across exec. Without a reset for the child, the kill would
    // do nothing and the script would reach exit 0.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved);
    const auto result = run_ok(shell("kill -TERM $$; exit 0"));
    ::sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(result.status, (pp::ExitStatus{false, 0, SIGTERM}));
}

TEST(ProcessSpawn, RefusesWhatCannotStart) {
    struct Case {
        const char* program;
        int code;
    };
    char plain[] = "/tmp/tarnwell-process-XXXXXX";  // mode 0600: not executable
    const int fd = ::mkstemp(plain);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Each row must fail in spawn itself, so a program that never started is not mistaken for a
    // child that exited.
    for (const Case c : {Case{"/nonexistent/tool", ENOENT}, Case{"relative/tool", ENOENT}, Case{plain, EACCES}}) {
        SCOPED_TRACE(c.program);
        pp::SpawnOptions options;
        options.program = c.program;
        auto child = pp::spawn(options);
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().code, c.code);
    }
    ::unlink(plain);
    pp::SpawnOptions options;
    options.program = "/nonexistent/tool";
    EXPECT_EQ(pp::spawn(options).error().text(), "No such file or directory (os error 2)");
}

TEST(ProcessChild, PipesBothWaysAndSignalsThroughItsPidfd) {
    pp::SpawnOptions options;
    options.program = "/bin/cat";
    options.input = pp::Stdio::Pipe;
    auto child = pp::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    ASSERT_TRUE(child->input().valid());
    ASSERT_TRUE(child->output().valid());
    EXPECT_FALSE(child->errors().valid());
    // Close-on-exec keeps this end out of programs started later.
    EXPECT_TRUE(fcntl(child->output().get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(child->output().get(), F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(::write(child->input().get(), "line\n", 5), 5);
    pp::Drain drain;
    drain.cap = 64;
    pollfd ready{child->output().get(), POLLIN, 0};
    // The output end does not block, so a read straight after the write could find it empty; poll
    // gives cat time to echo the line.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    ASSERT_TRUE(pp::drain_available(child->output().get(), drain).value());
    EXPECT_EQ(drain.kept, "line\n");

    // The outer value says the query worked; the inner one is filled only once the child has
    // ended.
    auto running = child->poll_exit();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    // The input pipe is still open, so cat is waiting for more and does not end by itself.
    ASSERT_TRUE(child->signal(SIGTERM).has_value());
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (pp::ExitStatus{false, 0, SIGTERM}));
    // Once reaped the group id may be anyone's.
    EXPECT_FALSE(child->signal_group(SIGKILL).has_value());
}

TEST(ProcessChild, ExitIsSeenWithoutReaping) {
    auto child = pp::spawn(shell("exit 7"));
    ASSERT_TRUE(child.has_value());
    // A pidfd turns readable when its process ends, which allows waiting without reaping.
    pollfd ended{child->pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 5000), 1);
    const auto seen = child->poll_exit();
    ASSERT_TRUE(seen.has_value() && seen->has_value());
    EXPECT_EQ((*seen)->status(), 7);
    // Until it is reaped the zombie keeps its pid, so wait() can still collect the same status
    // below.
    EXPECT_FALSE(child->reaped());
    // Still unreaped, so the group may be signalled.
    EXPECT_TRUE(child->signal_group(0).has_value() || child->signal_group(0).error().code == ESRCH);
    EXPECT_EQ(child->wait()->status(), 7);
}

TEST(ProcessChild, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = pp::spawn(shell("exec sleep 30"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        // The process now belongs to moved, which is destroyed before child because it was
        // declared later.
        auto moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Reaped by the destructor: no zombie and no process left.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Stricter than gone(), which accepts a zombie: here the entry itself must be absent.
    EXPECT_FALSE(stat.good());
}

TEST(ProcessChild, AnotherThreadKillsWhileTheOwnerReapsAndNeverAfter) {
    // Even rounds race the kill against a child that exits by itself; odd rounds need the kill to
    // end the sleep.
    for (int round = 0; round < 200; ++round) {
        auto spawned = pp::spawn(shell(round % 2 == 0 ? "exit 0" : "exec sleep 30"));
        ASSERT_TRUE(spawned.has_value());
        pp::Child child = std::move(*spawned);
        std::atomic<bool> reaped{false};
        // Grows by one for each refusal, so it goes below zero only through the store that marks a
        // signal accepted after reaping.
        std::atomic<int> refused{0};
        std::thread killer([&] {
            while (!reaped.load()) {
                child.kill();
                // A refusal is allowed here, since wait() may reap the child between the load of
                // the flag and this call.
                if (!child.signal_group(0)) refused.fetch_add(1);
            }
            // Once reaped, the group's id is no longer the child's to signal.
            if (child.signal_group(SIGKILL).has_value()) refused.store(-1000000);
        });
        const auto status = child.wait();
        // Set only after wait() returns, so a killer that reads true knows the reaping is done.
        reaped = true;
        killer.join();
        ASSERT_TRUE(status.has_value());
        EXPECT_GE(refused.load(), 0);
        EXPECT_TRUE(child.reaped());
    }
}

TEST(ProcessWait, AnyOfSeveralDescriptorsWakesTheWait) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto child = pp::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    const std::array<int, 2> watched{child->pidfd(), fds[0]};
    EXPECT_EQ(pp::wait_readable(watched, 20ms), false);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_EQ(pp::wait_readable(watched, 5000ms), true);
    char byte;
    // Takes the byte out again; left in the pipe, it would satisfy the next wait without the
    // child's end.
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    child->kill();
    EXPECT_EQ(pp::wait_readable(watched, 5000ms), true);  // the child's end
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ResidentBytes, GrowsWithTouchedMemoryAndIsWholePages) {
    const auto before = pp::resident_bytes();
    ASSERT_TRUE(before.has_value()) << before.error().text();
    EXPECT_GT(*before, 0u);
    EXPECT_EQ(*before % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
    // 64 MiB written page by page must show up as resident.
    std::vector<char> block(64u << 20);
    for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
    const auto after = pp::resident_bytes();
    ASSERT_TRUE(after.has_value());
    // Asks for 48 of the 64 MiB, which leaves 16 MiB of room for other pages that leave memory
    // between the readings.
    EXPECT_GE(*after, *before + (48u << 20));
    // Reading the block after the measurement keeps its writes from being dropped as unused.
    EXPECT_EQ(block[4096], 1);
}
