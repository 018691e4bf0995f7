/*
 * Spawns one process per name and keeps them running through a shared pipe that serves as their
 * standard input. A second pipe for each child carries the byte that says it has named itself, so
 * the constructor moves on only after that. The first failure ends the loop, and the destructor
 * still ends and reaps those already started.
 */
#include "test_support/named_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace test_support {

std::string named_process_program() { return TEST_SUPPORT_NAMED_PROCESS; }

NamedProcesses::NamedProcesses(const std::vector<std::string>& names, const std::string& program) {
    int hold[2];
    // Close-on-exec keeps the write end out of the children; a child holding it would not see its
    // input end. The dup2 copies made for descriptors 0 and 1 lose the flag and survive the exec.
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    hold_ = hold[1];
    bool all = true;
    for (const std::string& name : names) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            all = false;
            break;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        std::string argument0 = program;
        std::string argument1 = name;
        char* argv[] = {argument0.data(), argument1.data(), nullptr};
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char byte = 0;
        ssize_t n = -1;
        if (spawned == 0) {
            pids_.push_back(pid);
            // The parent has closed its own write end, so a child that exits without its byte
            // gives 0 here instead of blocking.
            while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {}
        }
        ::close(ready[0]);
        if (n != 1) {
            all = false;
            break;
        }
    }
    ::close(hold[0]);
    started_ = all;
}

NamedProcesses::~NamedProcesses() {
    if (hold_ >= 0) ::close(hold_);
    // Not reaped yet, so each number is still theirs to signal.
    for (const pid_t pid : pids_) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
}

}  // namespace test_support
