// Where the picture codecs module is loaded from: a copy of this test program
// placed in each layout encodes a JPEG, which needs the module. The program
// finds it in its own bundle's Frameworks and nowhere else, never in the
// build folder it was made in.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vision/reduce.hpp"
#include "test_support/temp_dir.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace pv = platform::vision;

constexpr const char* kProbe = "TARNWELL_CODECS_PROBE";

// The probe itself, disabled: only a copy started by the test below runs it.
// It writes what the encoder answered.
TEST(CodecsModule, DISABLED_Probe) {
    const char* out = std::getenv(kProbe);
    ASSERT_NE(out, nullptr);
    pv::Image image{2, 2, std::make_shared<const std::vector<std::uint8_t>>(16, std::uint8_t{200})};
    std::ofstream(out) << (pv::encode_jpeg(image, 90) ? "encoded" : "refused");
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` as the probe with no module named in its environment.
std::string probe(const std::string& program, const std::string& answer) {
    std::vector<std::string> env_text{std::string(kProbe) + "=" + answer, "TARNWELL_IMAGE_CODECS="};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!entry.starts_with("TARNWELL_IMAGE_CODECS=") && !entry.starts_with(std::string(kProbe) + "="))
            env_text.push_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=CodecsModule.DISABLED_Probe";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), env.data()), 0);
    ::posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_text(answer);
}

TEST(CodecsModule, FoundOnlyInTheProgramsOwnBundle) {
    const char* built = std::getenv("TARNWELL_IMAGE_CODECS");  // named by the build for its tests
    ASSERT_TRUE(built != nullptr && stdfs::is_regular_file(built));
    const std::string self = stdfs::read_symlink("/proc/self/exe").string();
    test_support::TempDir dir{"codecs-module"};
    const struct {
        const char* name;
        std::string program;  // below the folder
        bool module;          // in Probe.app/Contents/Frameworks
        std::string answer;
    } cases[] = {
        {"the program in its bundle", "Probe.app/Contents/MacOS/probe", true, "encoded"},
        {"a helper in the bundle", "Probe.app/Contents/Helpers/probe", true, "encoded"},
        {"a bundle without the module", "Bare.app/Contents/MacOS/probe", false, "refused"},
        {"a copy outside any bundle", "copy/probe", false, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path program = stdfs::path(dir.path()) / c.program;
        stdfs::create_directories(program.parent_path());
        stdfs::copy_file(self, program, stdfs::copy_options::overwrite_existing);
        if (c.module) {
            const stdfs::path frameworks = program.parent_path().parent_path() / "Frameworks";
            stdfs::create_directories(frameworks);
            stdfs::copy_file(built, frameworks / "libtarnwell_image_codecs.so", stdfs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(probe(program.string(), dir.path() + "/answer"), c.answer);
    }
}

}  // namespace
