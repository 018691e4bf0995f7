/*
 * Runs a walk or a whole scan to its end and hands back the result with the events in order, so
 * that tests can inspect both as plain data. request_for builds the input, walk_collect and
 * scan_collect run it, and data_of, only, reasons_for and count_reason narrow the events down. The
 * other helpers make files with repeatable content, print events in test failures and run external
 * programs.
 */
#pragma once
// Fixtures for the walk, snapshot, hashing and scan-driver tests.

#include "support.hpp"

#include <ov_scan/scan.hpp>
#include <ov_scan/walk.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// posix_spawn needs the environment passed in; handing over this one gives the child the same
// variables as the test.
extern char** environ;

namespace ov_scan {
// Events print as their JSON lines in test failures.
inline void PrintTo(const EventData& e, std::ostream* os) {
    // write_event takes whole events, so bare data is put in a placeholder envelope. GoogleTest
    // finds these printers by argument type, which is why they sit in ov_scan and not in the test
    // namespace.
    auto line = write_event(ScanEvent{1, "", 0, e});
    *os << (line ? *line : "<unwritable event>");
}
inline void PrintTo(const ScanEvent& e, std::ostream* os) {
    auto line = write_event(e);
    *os << (line ? *line : "<unwritable event>");
}
}  // namespace ov_scan

namespace ov_scan::test {

inline void write_file(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Empty
    // content skips the loop and leaves an empty file.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Zero counts as failure too, since it would otherwise repeat the loop without progress.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Deterministic bytes that differ with `seed`.
inline std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // The steps below turn a state of zero into zero again, which would fill the string with zero
    // bytes. The + 1 lets seed 0 start from 1.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low byte of the state. The size does not enter into it, so a shorter string is
        // a prefix of a longer one with the same seed.
        c = static_cast<char>(x);
    }
    return out;
}

// One thread by default keeps hashing in a predictable order; tests that compare thread counts
// pass their own.
inline ScanRequest request_for(std::vector<std::string> roots, std::size_t threads = 1) {
    ScanRequest r;
    r.job_id = "job-1";
    r.roots = std::move(roots);
    r.hash_concurrency = threads;
    return r;
}

struct Walked {
    Result<WalkResult> result;
    std::vector<EventData> events;
};

// walk_roots on this thread; the channel is unbounded, so draining after it
// returns is safe.
inline Walked walk_collect(const ScanRequest& request, std::size_t threads, WalkLimits limits = {},
                           Cancellation cancellation = {}) {
    auto [sender, receiver] = event_channel();
    auto result = walk_roots(request, cancellation, threads, std::move(sender), limits);
    std::deque<EventData> queued;
    while (receiver.receive_all(queued)) {}
    return Walked{std::move(result), {std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end())}};
}

struct Scanned {
    std::expected<ScanSummary, Error> result;
    std::vector<ScanEvent> events;
};

inline Scanned scan_collect(const ScanRequest& request, ScanOptions options = {}, Cancellation cancellation = {}) {
    // Starts as an error, so a run that never set the result could not look like a success.
    Scanned out{std::unexpected(Error::make(ErrorKind::Other, "not run")), {}};
    // The callback appends without a lock, so it relies on scan making these calls one at a time.
    // Events sent before a failure are kept beside the error.
    out.result = scan(
        request, cancellation, [&](const ScanEvent& e) { out.events.push_back(e); }, options);
    return out;
}

// Picks the events of one form and copies them out in their original order.
template <class Variant>
std::vector<Variant> only(const std::vector<EventData>& events) {
    std::vector<Variant> out;
    for (const auto& e : events)
        if (auto* v = std::get_if<Variant>(&e.value)) out.push_back(*v);
    return out;
}

inline std::vector<EventData> data_of(const std::vector<ScanEvent>& events) {
    std::vector<EventData> out;
    for (const auto& e : events) out.push_back(e.data);
    return out;
}

// Compares the whole path, so skips below a directory don't count for the directory itself.
inline std::vector<std::string> reasons_for(const std::vector<EventData>& events, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& s : only<EventData::Skipped>(events))
        if (s.path == path) out.push_back(s.reason);
    return out;
}

inline std::size_t count_reason(const std::vector<EventData>& events, std::string_view reason) {
    std::size_t n = 0;
    for (const auto& s : only<EventData::Skipped>(events)) n += s.reason == reason;
    return n;
}

// Runs a program without a shell and answers its standard output.
inline std::string run_program(const std::vector<std::string>& argv) {
    // argv must not be empty, and its first entry must be a path, because posix_spawn does not
    // search PATH.
    int pipefd[2];
    // Close-on-exec keeps the pipe ends out of the child, while the copy that dup2 puts on
    // descriptor 1 stays open there.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Reading ends at end of file, which can come because the parent closed its own write end
    // above. Waiting for the child first could hang once its output filled the pipe.
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
}

}  // namespace ov_scan::test
