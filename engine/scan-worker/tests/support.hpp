#pragma once
// Fixtures for the worker tests: private folders, and the worker binary run
// as a child with pipes on its standard streams.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_worker::test {

using test_support::make_dir;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A worker process with its standard streams piped to us.
class Child {
public:
    struct Options {
        bool pipe_stdin = true;
        std::vector<std::string> prefix;  // programs that run the worker (setpriv ...)
    };

    explicit Child(const std::vector<std::string>& arguments) : Child(arguments, Options{}) {}
    Child(const std::vector<std::string>& arguments, const Options& options) {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2] = {-1, -1}, out[2], err[2];
        if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.pipe_stdin)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The test runner may ignore or block signals; the worker starts clean.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> argv_text = options.prefix;
        argv_text.push_back(OV_WORKER_PATH);
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (options.pipe_stdin) ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {stdin_, stdout_, stderr_})
            if (fd >= 0) ::close(fd);
    }

    pid_t pid() const { return pid_; }

    // False when the worker stopped reading.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void close_stdout() {
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
    }

    // One line of standard output (without its line feed); nothing at the end
    // of output or after `timeout`. Reads one byte at a time so that nothing
    // past the line leaves the pipe.
    std::optional<std::string> read_line(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char c;
            const ssize_t n = ::read(stdout_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            if (c == '\n') return line;
            line.push_back(c);
        }
    }

    // Everything left on standard output, until the worker closes it.
    std::string read_stdout() { return drain(stdout_); }
    std::string read_stderr() { return drain(stderr_); }

    // Waits for the worker to end; answers its exit status, or 1000 + the
    // signal that ended it.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
        return -1;
    }

    void signal(int number) { ::kill(pid_, number); }

    // Names of the worker's threads now.
    std::vector<std::string> thread_names() const {
        std::vector<std::string> names;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR* d = ::opendir(tasks.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                // a thread that ends between the listing and the read is gone
                std::string name;
                try {
                    name = read_file(tasks + "/" + e->d_name + "/comm");
                } catch (const std::exception&) {
                    continue;
                }
                if (!name.empty() && name.back() == '\n') name.pop_back();
                names.push_back(name);
            }
            ::closedir(d);
        }
        return names;
    }

    // Waits until `done` holds, polling; false after a minute.
    template <class F>
    static bool wait_for(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::usleep(2000);
        }
        return true;
    }

    bool wait_thread_present(const std::string& name) {
        return wait_for([&] {
            for (const auto& n : thread_names())
                if (n == name) return true;
            return false;
        });
    }

    // Until the thread of that name has ended (it ends right after its work).
    bool wait_thread_gone(const std::string& name) {
        return wait_for([&] {
            for (const auto& n : thread_names())
                if (n == name) return false;
            return true;
        });
    }

    // Until the worker handles `number` (its handler is installed).
    bool wait_signal_caught(int number) {
        return wait_for([&] {
            const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
            const auto at = status.find("SigCgt:\t");
            if (at == std::string::npos) return false;
            const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
            return ((mask >> (number - 1)) & 1ull) != 0;
        });
    }

private:
    static std::string drain(int fd) {
        std::string all;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

}  // namespace ov_worker::test
