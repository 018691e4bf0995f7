/*
 * Runs a body in a forked child and carries its text back over a pipe, so a change of rights or
 * limits ends with that child. The parent reads to the end of the pipe, then reaps the child and
 * accepts the text only on exit status 0. run_unprivileged puts a step that drops root's rights
 * before the body and uses the same path.
 */
#include "test_support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace test_support {

std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string(kPipeFailed);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string(kForkFailed);
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string(kExceptionPrefix) + ": " + e.what() + ">";
        } catch (...) {
            answer = std::string(kExceptionPrefix) + ">";
        }
        // A pipe may take only part of a long answer, so the loop goes on from what was written.
        // The child leaves through _exit, which skips the exit handlers and stdio buffers it
        // inherited from the parent.
        for (std::size_t written = 0; written < answer.size();) {
            const ssize_t n = ::write(fds[1], answer.data() + written, answer.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    // Reading comes before waitpid: a child whose answer overfills the pipe blocks until it is
    // read, and waiting first would hang both.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string(kChildDidNotFinish);
    return answer;
}

std::string run_unprivileged(const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (::geteuid() == 0) {
            // Groups go before the user ID, because a process that has given up root may no longer
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0 || ::geteuid() != 65534)
                return std::string(kCouldNotDropPrivileges);
        }
        return body();
    });
}

bool child_failed(std::string_view answer) {
    return answer == kPipeFailed || answer == kForkFailed || answer == kChildDidNotFinish ||
           answer == kCouldNotDropPrivileges ||
           (answer.starts_with(kExceptionPrefix) && answer.ends_with('>'));
}

}  // namespace test_support
