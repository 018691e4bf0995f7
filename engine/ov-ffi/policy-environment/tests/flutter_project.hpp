/*
 * Gives tests a fixture that builds and commits the project in SetUp, with the helpers for writing
 * files and running git. A test changes the project through these helpers and then hands build()
 * to the code it examines. A fatal assertion inside setup_git or commit only leaves that function,
 * so a caller that must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
 */
#pragma once
// A Flutter project under a real git repository in a temporary folder:
// committed manifest, lock file and ignore rules, and an empty build folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::testing {

inline constexpr std::string_view kFlutterManifest =
    "name: app\n"
    "dependencies:\n"
    "  flutter:\n"
    "    sdk: flutter\n";

inline void write_file(const std::string& path, std::string_view text, unsigned mode = 0644) {
    // The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
    // chmod makes the mode exact whatever the umask is.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Runs git for setting a repository up, with no configuration of the machine.
inline void setup_git(const std::string& folder, std::vector<std::string> arguments) {
    platform::process::SpawnOptions options;
    options.program = "/usr/bin/git";
    // A commit needs an author, and the environment below shuts out the configuration that would
    // normally supply one.
    options.arguments = {"-c", "user.name=tarnwell",      "-c", "user.email=tests@tarnwell.invalid",
                         "-c", "init.defaultBranch=main", "-C", folder};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1",
                           "GIT_CONFIG_GLOBAL=/dev/null"};
    options.errors = platform::process::Stdio::Pipe;
    auto ran = platform::process::run(options, {.deadline = std::chrono::milliseconds(20000)});
    ASSERT_TRUE(ran.has_value()) << ran.error().text();
    ASSERT_EQ(ran->status.status(), 0) << ran->errors.kept;
}

class FlutterProject : public ::testing::Test {
public:
    void SetUp() override {
        // Creates the project folder too, which write_file would not do.
        std::filesystem::create_directories(build());
        write_file(project() + "/pubspec.yaml", kFlutterManifest);
        write_file(project() + "/pubspec.lock", "packages: {}\n");
        write_file(project() + "/.gitignore", "build/\n");
        ASSERT_NO_FATAL_FAILURE(setup_git(project(), {"init", "-q"}));
        ASSERT_NO_FATAL_FAILURE(commit({"pubspec.yaml", "pubspec.lock", ".gitignore"}));
    }

    void commit(std::vector<std::string> files) {
        // With -f a file below the ignored build/ can be staged as well; -- keeps a file name from
        // being read as an option.
        std::vector<std::string> add = {"add", "-f", "--"};
        add.insert(add.end(), files.begin(), files.end());
        ASSERT_NO_FATAL_FAILURE(setup_git(project(), add));
        ASSERT_NO_FATAL_FAILURE(setup_git(project(), {"commit", "-q", "-m", "change"}));
    }

    std::string project() const { return dir_ / "app"; }
    std::string build() const { return dir_ / "app/build"; }

    test_support::TempDir dir_;
};

}  // namespace ov_ffi::testing
