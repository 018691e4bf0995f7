#pragma once
// The forked driver of the crash tests: it dies by SIGKILL, by its own hand
// at a chosen step or by this process's after a delay.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace ov_ffi::testing {

// Forks a child that runs `drive`, which never returns; kills it after
// `after` when given, and reaps it. Without `after` it must have killed itself.
inline void run_killed_driver(const std::function<void()>& drive,
                              std::optional<std::chrono::microseconds> after) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        drive();
        ::_exit(0);
    }
    if (after) {
        std::this_thread::sleep_for(*after);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!after) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "driver ended " << status;
    }
    if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace ov_ffi::testing
