/*
 * Runs ProcessToolExecutor against the fake programs of a temporary ToolHome, and at the end
 * against the machine's real npm and pip. A mode file tells a fake how to behave; the files it
 * leaves behind tell the test which arguments and environment it got and how often it ran. The
 * cases cover normal and failing exits, a signal, the deadline, cancellation and plans that must
 * not start. Where a tool is cut off or leaves a child, the test also waits until its process
 * group is gone, which it reads from /proc.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_ffi/tool_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_ffi;
using namespace std::chrono_literals;
using ov_core::policy::ToolKind;
using test_support::TempDir;
using ov_ffi::testing::ToolHome;
using tool_cleanup::ProcessToolExecutor;
using tool_cleanup::ToolPlan;

// The identity is read from the program on disk, so the home must have been built first; the
// result is dereferenced unchecked.
ToolPlan plan_of(const ToolHome& tools, ToolKind kind) {
    return ToolPlan{kind, tools.cache(kind), tools.mutation_root(kind), tools.program(kind),
                    *ov_scan::read_identity(tools.program(kind))};
}

// Whether any member of the group still runs. Killed members that another
// process inherited may stay zombies for a while; they run nothing.
bool group_gone(int group) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a busy machine reaps slowly
    while (std::chrono::steady_clock::now() < deadline) {
        bool alive = false;
        // Each pass looks at all processes afresh. Entries without a readable stat, such as
        // non-process files or a process that has just ended, are skipped.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            // The command name stands in parentheses and may itself contain spaces or ")", so
            // parsing starts after the last one. From "12 (a) b) S 1 12" this leaves "S 1 12":
            // state, parent and process group.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            int parent = 0, pgrp = 0;
            rest >> state >> parent >> pgrp;
            if (pgrp == group && state != 'Z' && state != 'X') alive = true;
        }
        if (!alive) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ProcessToolExecutor, RunsEachToolWithItsArgumentsAndAFixedEnvironment) {
    TempDir dir;
    ToolHome tools(dir.path());
    struct Case {
        ToolKind kind;
        std::vector<std::string> argv;
    };
    // npm is given the .npm folder, while pip and uv are given the cache itself. The fakes write
    // "$@", so the program name is not part of the list.
    const Case cases[] = {
        {ToolKind::npm, {"cache", "clean", "--force", "--cache", tools.home + "/.npm"}},
        {ToolKind::pip, {"-I", "-m", "pip", "--isolated", "--cache-dir", tools.cache(ToolKind::pip), "cache", "purge"}},
        {ToolKind::uv, {"--cache-dir", tools.cache(ToolKind::uv), "cache", "clean"}},
    };
    ::setenv("TARNWELL_LEAK_CHECK", "leaked", 1);
    for (const Case& c : cases) {
        auto status = ProcessToolExecutor().execute(plan_of(tools, c.kind), {});
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(tools.argv(), c.argv);
        std::vector<std::string> env = tools.environment();
        // what the shell itself adds
        std::erase_if(env, [](const std::string& v) {
            return v.starts_with("PWD=") || v.starts_with("OLDPWD=") || v.starts_with("SHLVL=") || v.starts_with("_=");
        });
        std::sort(env.begin(), env.end());
        std::vector<std::string> expected = tool_cleanup::tool_environment();
        std::sort(expected.begin(), expected.end());
        // Equality of the full lists, not just a search for the variable set above, shows that
        // nothing is inherited from the test's own environment. Sorting removes the order, which
        // does not matter.
        EXPECT_EQ(env, expected);
    }
    ::unsetenv("TARNWELL_LEAK_CHECK");
    EXPECT_EQ(tools.runs(), 3);
}

TEST(ProcessToolExecutor, ReportsHowTheToolEnded) {
    struct Case {
        const char* mode;
        // Either an exit status, with -1 for a tool killed by a signal, or an error text. In
        // "hold" the shell exits with 0, but its child keeps the output open for 30 s, so the 100
        // ms close grace runs out and the answer is an error.
        ov_ffi::Outcome<std::int32_t> answer;
        std::chrono::milliseconds deadline;
    };
    // Tools that end by themselves get all the time a busy machine needs; the
    // one that must be cut off gets a deadline well inside its 30 s sleep.
    const Case cases[] = {
        {"remove", 0, 60s},
        {"fail", 3, 60s},
        {"signal", -1, 60s},
        {"sleep", std::unexpected(std::string(tool_cleanup::kDeadlineText)), 5s},
        {"hold", std::unexpected(std::string("Command output did not close")), 60s},
    };
    // Each case gets its own home, so runs() counts only that case and no earlier mode or deleted
    // cache carries over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        ToolHome tools(dir.path());
        tools.set_mode(c.mode);
        ProcessToolExecutor executor(
            tool_cleanup::ToolRunLimits{.deadline = c.deadline, .poll = 10ms, .close_grace = 100ms});
        auto answer = executor.execute(plan_of(tools, ToolKind::uv), {});
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(tools.runs(), 1);
        // This matters most for "hold", where the leader has already exited and only its
        // background child is left to be killed.
        EXPECT_TRUE(group_gone(tools.group()));
    }
}

TEST(ProcessToolExecutor, StopsWhenTheFlagIsRaised) {
    TempDir dir;
    ToolHome tools(dir.path());
    tools.set_mode("sleep");
    ov_scan::Cancellation cancel;
    // Waiting for the first line in `runs` makes sure the flag is raised while the tool is
    // running, not before it starts.
    std::thread raise([&] {
        while (tools.runs() == 0) std::this_thread::sleep_for(1ms);
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto answer = ProcessToolExecutor().execute(plan_of(tools, ToolKind::pip), cancel);
    raise.join();
    // Cancelling gives the same text as a missed deadline, so the elapsed time below is what shows
    // that the tool was stopped early.
    EXPECT_EQ(answer, std::unexpected(std::string(tool_cleanup::kDeadlineText)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far from the tool's own 30 s
    EXPECT_TRUE(group_gone(tools.group()));
}

TEST(ProcessToolExecutor, NeverStartsWithoutProvenBytes) {
    TempDir dir;
    ToolHome tools(dir.path());
    ToolPlan plan = plan_of(tools, ToolKind::uv);
    // The byte 0xff cannot occur in UTF-8, so the path is refused before a process is started.
    plan.cache = tools.home + "/Library/Caches/uv\xff";
    EXPECT_EQ(ProcessToolExecutor().execute(plan, {}).error(), "Tool cache path is not valid UTF-8");
    plan = plan_of(tools, ToolKind::uv);
    plan.executable = tools.bin + "/missing";
    EXPECT_FALSE(ProcessToolExecutor().execute(plan, {}).has_value());
    // No `runs` file was ever written, and a missing file counts as zero runs.
    EXPECT_EQ(tools.runs(), 0);
}

// The machine's own npm and pip, in a temporary home; skipped where absent.
TEST(ProcessToolExecutor, RealToolsClearTheirCaches) {
    TempDir dir;
    const std::string home = dir / "home";
    const auto& candidates = policy_environment::default_tool_candidates();

    // resolve_tool supplies both path and identity, so the plan is built from the program that
    // would really be chosen.
    if (auto npm = policy_environment::resolve_tool(ToolKind::npm, candidates)) {
        const std::string cache = home + "/.npm/_cacache";
        fs::create_directories(cache + "/index-v5/aa");
        std::ofstream(cache + "/index-v5/aa/entry") << "cached";
        const ToolPlan plan{ToolKind::npm, cache, home + "/.npm", npm->path, npm->identity};
        auto status = ProcessToolExecutor().execute(plan, {});
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(*status, 0);
        EXPECT_FALSE(fs::exists(cache));
    } else {
        std::cout << "no npm on this machine\n";
    }

    auto python = policy_environment::resolve_tool(ToolKind::pip, candidates);
    // Only an interpreter under /usr/bin is used; one found elsewhere is passed over like an
    // absent one.
    if (python && fs::exists("/usr/bin/python3") && python->path.starts_with("/usr/bin/")) {
        const std::string cache = home + "/Library/Caches/pip";
        fs::create_directories(cache + "/wheels/ab");
        std::ofstream(cache + "/wheels/ab/demo-1.0-py3-none-any.whl") << "wheel";
        const ToolPlan plan{ToolKind::pip, cache, cache, python->path, python->identity};
        auto status = ProcessToolExecutor().execute(plan, {});
        ASSERT_TRUE(status.has_value()) << status.error();
        // The skip leaves the test at this point, after the npm part has already been checked.
        if (*status != 0) GTEST_SKIP() << "python3 has no pip module";
        // Only the cached wheel has to be gone; unlike npm above, the cache folder itself may
        // remain.
        EXPECT_FALSE(fs::exists(cache + "/wheels/ab/demo-1.0-py3-none-any.whl"));
    } else {
        std::cout << "no /usr/bin/python3 on this machine\n";
    }
}

}  // namespace
