/*
 * Checks how worker output is written to a pipe and how finding events become checkpoints, along
 * with the engine's rules for cancelling, matching paths and reporting folders it cannot list. The
 * pipe tests use real descriptors, so a closed reader and an interrupted write are the kernel's
 * own behaviour. The other tests call the engine directly and compare its answers, its scan_state
 * or the JSON it sends.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "read_worker_mode.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
using test_support::TempDir;

// Owns both descriptors, with -1 meaning already closed. Whoever closes an end early must set it
// to -1, or the destructor would close that number again, by then perhaps another file's.
struct Pipe {
    int read = -1;
    int write = -1;
    explicit Pipe(int flags = O_CLOEXEC) {
        int fds[2];
        if (::pipe2(fds, flags) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Closes the write end first, because read reports the end of the data only once no writer is
    // left; otherwise the loop would block after the last line. Call it after all writes, which
    // must fit in the pipe's buffer since nobody reads meanwhile.
    std::vector<json> lines() {
        ::close(write);
        write = -1;
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        std::vector<json> out;
        std::istringstream in(text);
        // parse throws on a line that is not whole JSON, so a cut or merged line fails the test.
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; getting
// past the first expectation is part of the proof.
TEST(WriteWorkerOutput, AClosedReaderFailsTheWriteAndTheProcessLives) {
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    EXPECT_FALSE(OVMacEngine::write_worker_output("{\"type\":\"x\"}\n", pipe.write));
    EXPECT_TRUE(OVMacEngine::write_worker_output("", pipe.write));  // nothing to write
    EXPECT_FALSE(OVMacEngine::write_worker_output("x", -1));
}

// Does nothing, but has to exist: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt a write.
extern "C" void on_interrupt(int) {}

TEST(WriteWorkerOutput, AnInterruptedWriteIsNeitherRepeatedNorCut) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked writes come back early
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Pipe pipe;  // blocking on both ends
    // At 4 MiB the line is far larger than a pipe's usual buffer, so the writer blocks again and
    // again while signals arrive.
    std::string line(4 << 20, 'x');
    // Marks the start of each 4096-byte block with a letter, "a" at 0, "b" at 4096 and "a" again
    // after 26 blocks, so that a lost or repeated block shifts the pattern.
    for (std::size_t i = 0; i < line.size(); i += 4096) line[i] = static_cast<char>('a' + (i / 4096) % 26);
    line.back() = '\n';
    // Atomic because the loop reads it while the writer runs; `written` can be a plain bool, as it
    // is read after the join.
    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer([&] {
        written = OVMacEngine::write_worker_output(line, pipe.write);
        done = true;
    });
    std::string got;
    char buffer[8192];
    int interrupts = 0;
    while (got.size() < line.size()) {
        // The thread may end between this check and the signal; its handle stays valid because it
        // is not joined until after the loop.
        if (!done) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ++interrupts;
        }
        // Small reads keep the writer waiting: 4 MiB in pieces of at most 8 KiB takes at least 512
        // rounds.
        const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Joined before the old action returns, so a signal still on its way to the writer meets
    // on_interrupt.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(written);
    // Guards against a pass in which the write was hardly disturbed.
    EXPECT_GT(interrupts, 10);
    EXPECT_TRUE(got == line);  // same bytes, once, in order
}

// No worker runs for the job, so the cancel leaves a mark that a later check finds. A second
// cancel changes nothing, and the mark belongs to that one id.
TEST(Cancel, AJobWithoutAWorkerIsMarkedForGood) {
    TempDir dir;
    OVMacEngine engine(dir.path());
    ASSERT_TRUE(engine.check_cancellation("job"));
    engine.cancel("job");
    engine.cancel("job");
    const auto checked = engine.check_cancellation("job");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().description(), "Cancelled");
    EXPECT_TRUE(engine.check_cancellation("other"));
    EXPECT_TRUE(engine.running_read_workers() == 0);
}

TEST(CheckpointPredicates, ContainmentNeedsTheSeparatorAndACleanupAction) {
    const auto f = [](const std::string& path, const std::string& action) {
        return OVFinding{"id", path, std::nullopt, std::nullopt, json{{"action", action}}};
    };
    // "/a/b" is a prefix of "/a/bc", but the next character is not "/", so neither path contains
    // the other; equal paths do not count either. Of the actions tried, "trash" and "tool" allow a
    // match, "guide" and "none" do not.
    const struct {
        std::string existing;
        std::string action;
        std::string imported;
        bool contains;
        bool inside;
    } cases[] = {
        {"/a/b", "trash", "/a/b/c", true, false},  {"/a/b", "tool", "/a/b/c/d", true, false},
        {"/a/b", "trash", "/a/bc", false, false},  {"/a/b", "trash", "/a/b", false, false},
        {"/a/b", "guide", "/a/b/c", false, false}, {"/a/b/c", "tool", "/a/b", false, true},
        {"/a/bc", "tool", "/a/b", false, false},   {"/a/b/c", "none", "/a/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OVMacEngine::contains_imported(f(c.existing, c.action), c.imported), c.contains)
            << c.existing << " " << c.imported;
        EXPECT_EQ(OVMacEngine::inside_imported(f(c.existing, c.action), c.imported), c.inside)
            << c.existing << " " << c.imported;
    }
}

TEST(MeasuredFinding, OnlyAnExactPathWithASnapshot) {
    TempDir dir;
    OVMacEngine engine(dir.path());
    // An empty snapshot is enough: its presence counts, not its values.
    engine.scan_state.findings["A"] = OVFinding{"A", "/h/a", OVSnapshot{}, std::nullopt, json::object()};
    engine.scan_state.findings["B"] = OVFinding{"B", "/h/b", std::nullopt, std::nullopt, json::object()};
    EXPECT_TRUE(engine.has_measured_finding("/h/a"));
    EXPECT_FALSE(engine.has_measured_finding("/h/a/"));
    EXPECT_FALSE(engine.has_measured_finding("/h"));
    EXPECT_FALSE(engine.has_measured_finding("/h/b"));
}

TEST(EnumerationErrors, AnalysisStopsAndPersonalCountsAndGoesOn) {
    TempDir dir;
    OVMacEngine engine(dir.path());
    std::vector<json> events;
    engine.settings.emitter = [&](const json& e) { events.push_back(e); };

    // False tells the caller to stop; the message names the last part of the path, "Mail", not the
    // whole path.
    EXPECT_FALSE(engine.analysis_enumeration_failed("job", "/h/Mail", EACCES));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0],
              json({{"jobId", "job"}, {"type", "error"}, {"message", "Cannot inspect Mail: Permission denied"}}));

    // Passed by reference and never reset here, so the two failures add up to 2.
    std::int64_t unreadable = 0;
    for (const int error : {EACCES, EIO}) {
        events.clear();
        EXPECT_TRUE(engine.personal_enumeration_failed("job", "/h/Documents/x", error, unreadable));
        ASSERT_EQ(events.size(), 1u);
        const json& item = events[0]["item"];
        EXPECT_EQ(events[0]["type"], "finding");
        // Ten keys are checked by name below; the count also catches one that is added or dropped.
        EXPECT_EQ(item.size(), 11u);
        EXPECT_EQ(item["title"], "Could not inspect");
        EXPECT_EQ(item["category"], "Permissions");  // also when the kind is failed
        EXPECT_EQ(item["issueKind"], error == EACCES ? "permission" : "failed");
        EXPECT_EQ(item["tier"], "unreadable");
        EXPECT_EQ(item["recovery"], "none");
        EXPECT_EQ(item["action"], "none");
        // Zero here is not a measured size, which is what bytesKnown says.
        EXPECT_EQ(item["bytes"], 0);
        EXPECT_EQ(item["bytesKnown"], false);
        EXPECT_EQ(item["path"], "/h/Documents/x");
        EXPECT_EQ(item["id"].get<std::string>().size(), 36u);
    }
    EXPECT_EQ(unreadable, 2);
    EXPECT_TRUE(engine.scan_state.findings.empty());  // only sent, never stored
}

TEST(ReadWorkerEmitter, AFindingLeavesAsItsCheckpointOrNotAtAll) {
    TempDir dir;
    OVMacEngine engine(dir.path());
    engine.scan_state.findings["S"] =
        OVFinding{"S", "/h/s", std::nullopt, std::nullopt, json{{"id", "S"}, {"path", "/h/s"}}};
    // Given to the engine so that the empty duplicateCandidates below means something: a finding's
    // checkpoint does not carry them.
    engine.scan_state.duplicate_candidates = {{1, {"/h/s"}}};
    Pipe pipe;
    const auto emit = read_worker_emitter(engine, pipe.write);
    const json loose_none = {{"id", "N"}, {"path", "/h/n"}, {"action", "none"}};
    const json loose_trash = {{"id", "T"}, {"path", "/h/t"}, {"action", "trash"}};
    // Five events give four lines. "S" is stored, so its stored JSON replaces the event's bare
    // item. "N" is not stored but goes out as given because its action is "none", while "T", with
    // "trash", is dropped. An id that is not text, and a progress event, pass through unchanged.
    emit({{"jobId", "j"}, {"type", "finding"}, {"item", {{"id", "S"}}}});
    emit({{"jobId", "j"}, {"type", "finding"}, {"item", loose_none}});
    emit({{"jobId", "j"}, {"type", "finding"}, {"item", loose_trash}});
    emit({{"jobId", "j"}, {"type", "finding"}, {"item", {{"id", 5}}}});
    emit({{"jobId", "j"}, {"type", "progress"}, {"processed", 3}});
    const auto lines = pipe.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["type"], "checkpoint");
    EXPECT_EQ(lines[0]["final"], false);
    EXPECT_EQ(lines[0]["items"], json::array({{{"item", engine.scan_state.findings["S"].json}}}));
    EXPECT_EQ(lines[0]["duplicateCandidates"], json::object());
    EXPECT_EQ(lines[1]["items"], json::array({{{"item", loose_none}}}));
    EXPECT_EQ(lines[2], json({{"jobId", "j"}, {"type", "finding"}, {"item", {{"id", 5}}}}));
    EXPECT_EQ(lines[3], json({{"jobId", "j"}, {"type", "progress"}, {"processed", 3}}));
}

}  // namespace
