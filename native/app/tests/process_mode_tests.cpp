/*
 * Checks how command-line arguments pick between the read worker and the application, and what the
 * application does to its home at start. The flag test calls the matcher directly, while the
 * others start built programs as child processes and judge them by exit status, captured output
 * and what they leave on disk. Short runs go through a blocking call with a deadline; the window
 * test spawns its child and polls it, because that program is expected to stay up. Tests that need
 * files work in temporary folders named after the test process's id, so concurrent runs do not
 * share them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnwell_app/process_mode.hpp"
#include "platform/process/process.hpp"

namespace pp = platform::process;

namespace {

// One integer holds three kinds of ending: the exit code of a normal exit, 128 plus the signal
// number for a killed child, and -2 when the run itself failed. An abort by signal 6 thus reads as
// 134.
struct Outcome {
    int status;
    std::string output;
    std::string errors;
};

// Runs the built program. The application mode is told apart without a
// display: a platform plugin that does not exist makes Qt stop at once with
// its own message, which only the application mode ever reaches.
Outcome run_tarnwell(const std::vector<std::string>& arguments, const std::string& home = "/nonexistent") {
    pp::SpawnOptions options;
    options.program = TARNWELL_PROGRAM;
    options.arguments = arguments;
    options.environment = {"QT_QPA_PLATFORM=no-such-platform", "HOME=" + home};
    options.errors = pp::Stdio::Pipe;
    auto result = pp::run(options, {.deadline = std::chrono::milliseconds(20000)});
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    // No exit code or signal sum is negative, so -2 cannot match a status that a case expects.
    if (!result) return {-2, {}, {}};
    EXPECT_FALSE(result->deadline_exceeded);
    return {result->status.exited ? result->status.code : 128 + result->status.signal, result->output.kept,
            result->errors.kept};
}

// Relies on Qt quoting the requested plugin's name in its error, so the text must stay equal to
// the QT_QPA_PLATFORM value set in run_tarnwell.
bool reached_application(const Outcome& outcome) {
    return outcome.errors.find("no-such-platform") != std::string::npos;
}

}  // namespace

TEST(ProcessMode, ReadWorkerFlagIsAWholeArgument) {
    struct Case {
        std::vector<std::string> arguments;
        bool worker;
    };
    // The match is exact and ignores position: a suffix, an equals sign or a single dash defeats
    // it, and even the first element counts.
    const std::vector<Case> cases = {
        {{"tarnwell"}, false},
        {{"tarnwell", "--orvane-read-worker"}, true},
        {{"tarnwell", "--x", "--orvane-read-worker", "f"}, true},
        {{"tarnwell", "--orvane-read-worker=f"}, false},
        {{"tarnwell", "--orvane-read-workers"}, false},
        {{"tarnwell", "-orvane-read-worker"}, false},
        {{"--orvane-read-worker"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(tarnwell_app::asks_for_read_worker(c.arguments), c.worker) << c.arguments.back();
}

TEST(ProcessMode, DispatchOfTheBuiltProgram) {
    const auto folder = std::filesystem::temp_directory_path() / ("tarnwell-modes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto bad_request = (folder / "request.json").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // child reads it.
    std::ofstream(bad_request) << "not json";

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::optional<int> worker_status;  // none: the application starts
    };
    // Unlike the vectors in the test above, these leave out the program name, since they are
    // passed as the spawn arguments.
    const std::vector<Case> cases = {
        {"flag without a request file", {"--orvane-read-worker"}, 2},
        {"flag with an unreadable request", {"--orvane-read-worker", bad_request}, 1},
        {"flag after other arguments", {"--verbose", "--orvane-read-worker"}, 2},
        {"worker wins over the probe",
         {"--orvane-engine-permission-probe", bad_request, bad_request, "--orvane-read-worker"}, 2},
        {"flag with equals sign", {"--orvane-read-worker=" + bad_request}, std::nullopt},
        {"flag with further letters", {"--orvane-read-workers", bad_request}, std::nullopt},
        {"no arguments", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto outcome = run_tarnwell(c.arguments);
        if (c.worker_status) {
            EXPECT_EQ(outcome.status, *c.worker_status) << c.name << "\n" << outcome.errors;
            EXPECT_FALSE(reached_application(outcome)) << c.name;
            EXPECT_EQ(outcome.output.find("workerReady"), std::string::npos) << c.name << ": " << outcome.output;
        } else {
            // The exit status is left unchecked here, because Qt's own failure decides it.
            EXPECT_TRUE(reached_application(outcome)) << c.name << "\n" << outcome.errors;
        }
    }
    std::filesystem::remove_all(folder);
}

// The bundle's scan worker announces itself from the bundle information
// placed beside it: a background-only program that is never activated.
TEST(ProcessMode, TheBundledScanWorkerIsBackgroundOnly) {
    pp::SpawnOptions options;
    // Two parents up from the program, then into Helpers: a program at X/bin/tarnwell gives
    // X/Helpers/tarnwell-scan-worker.
    options.program = (std::filesystem::path(TARNWELL_PROGRAM).parent_path().parent_path() / "Helpers" /
                       "tarnwell-scan-worker")
                          .string();
    options.arguments = {"--orvane-read-worker"};
    options.errors = pp::Stdio::Pipe;
    auto result = pp::run(options, {.deadline = std::chrono::milliseconds(20000)});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->status.code, 2);
    // Compares the whole output, so key order, the final newline and the absence of any further
    // line all matter.
    EXPECT_EQ(result->output.kept, R"({"activationPolicy":2,"backgroundOnly":true,"type":"workerReady"})"
                                   "\n");
}

// A fresh Linux home has no Trash: the application makes it before anything
// else, and says in its log why it will not use one that is a link.
TEST(Application, MakesTheHomeTrashAtStartAndRefusesALink) {
    const auto home = std::filesystem::temp_directory_path() / ("tarnwell-trash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "elsewhere");
    const auto trash = home / ".Trash";

    auto outcome = run_tarnwell({}, home.string());
    EXPECT_TRUE(reached_application(outcome)) << outcome.errors;
    struct stat st {};
    // lstat does not follow links, so the checks below describe the entry itself and not a link's
    // target.
    ASSERT_EQ(::lstat(trash.c_str(), &st), 0) << outcome.errors;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Removes a directory only if it is empty and throws otherwise, so this also requires that the
    // first start left nothing in the Trash.
    std::filesystem::remove(trash);
    std::filesystem::create_directory_symlink(home / "elsewhere", trash);
    outcome = run_tarnwell({}, home.string());
    EXPECT_TRUE(reached_application(outcome)) << outcome.errors;
    EXPECT_NE(outcome.errors.find(trash.string() + " is not used: it is a symbolic link"), std::string::npos)
        << outcome.errors;
    EXPECT_TRUE(std::filesystem::is_symlink(trash));
    // Nothing may have been written through the link into its target.
    EXPECT_TRUE(std::filesystem::is_empty(home / "elsewhere"));
    std::filesystem::remove_all(home);
}

// The application's window runs the user interface, whose start-up reaches
// the engine over the call bridge: the engine's database appears in the
// interface's application-support folder while the program keeps running.
TEST(Application, TheWindowStartsTheInterfaceAndItsEngine) {
    const auto home = std::filesystem::temp_directory_path() / ("tarnwell-app-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    pp::SpawnOptions options;
    options.program = TARNWELL_PROGRAM;
    options.environment = {"QT_QPA_PLATFORM=offscreen", "HOME=" + home.string(),
                           "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_RUNTIME_DIR=" + home.string()};
    options.output = pp::Stdio::Null;
    auto child = pp::spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    const auto database = home / "data" / "Orvane" / "tarnwell" / "Orvane" / "engine-v1.sqlite";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool running = true;
    while (!std::filesystem::exists(database) && std::chrono::steady_clock::now() < deadline) {
        // Only a poll that reports an exit ends the loop; one that gives no answer counts as still
        // running until the deadline.
        auto ended = child->poll_exit();
        if (ended && *ended) {
            running = false;
            break;
        }
        // The pidfd turns readable when the child exits, so an early end wakes the loop at once;
        // otherwise this is a 50 ms pause between looks for the database.
        pp::wait_ready(child->pidfd(), POLLIN, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(running) << "tarnwell ended during start-up";
    // Looked up again because the loop also ends on the deadline, where running is still true but
    // the file is absent.
    EXPECT_TRUE(std::filesystem::exists(database));
    // The child is killed and reaped before its home is deleted, so it cannot write there during
    // the removal.
    child->kill();
    (void)child->wait();
    std::filesystem::remove_all(home);
}
