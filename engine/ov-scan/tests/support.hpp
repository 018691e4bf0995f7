#pragma once
// Small fixtures shared by the scanner tests.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_scan::test {

using test_support::make_dir;
using test_support::TempDir;
using test_support::touch;

inline int open_descriptor_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Runs `body` in a forked child and answers what it reported: the empty text
// for success, else what went wrong (also when the child died).
inline std::string run_in_child(const std::function<std::string()>& body) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& e) {
            report = std::string("exception in child: ") + e.what();
        } catch (...) {
            report = "exception in child";
        }
        ssize_t ignored = ::write(pipefd[1], report.data(), report.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not finish";
    return report;
}

// Runs `body` in a forked child as the unprivileged user 65534.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            return "could not drop privileges";
        if (::geteuid() != 65534) return "still privileged";
        return body();
    });
}

}  // namespace ov_scan::test
