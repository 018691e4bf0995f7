#pragma once
// Runs an outside program (a developer tool's cache cleaner, git) once to its
// end and collects its status and the beginning of what it wrote.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ov_native/error.hpp"

namespace ov_native {

struct CommandOutput {
    std::int32_t status = 0;  // exit code, or the signal number that ended it
    std::string output;       // standard output and error interleaved, UTF-8
    // Bytes read back (at most the limit), also when they were not UTF-8
    // and `output` is therefore empty.
    std::size_t output_bytes = 0;
};

// `environment` adds "NAME=value" entries for this run (GIT_CEILING_DIRECTORIES).
using CommandRunner =
    std::function<Result<CommandOutput>(const std::string& executable, const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment)>;

struct CommandOptions {
    std::chrono::milliseconds deadline{120'000};
    // How long the program has to end after SIGTERM before its group is killed.
    std::chrono::milliseconds terminate_grace{2'000};
    std::chrono::milliseconds poll_interval{50};
    std::string temporary_folder;  // empty: $TMPDIR, else the system's
    std::string output_name;       // empty: "orvane-tool-" and a new UUID
    // "NAME=value" entries added after the fixed ones; each replaces an
    // entry of the same name.
    std::vector<std::string> environment;
};

inline constexpr std::size_t kCommandOutputLimit = 65'536;
inline constexpr const char* kCommandTimedOut = "Cleanup tool timed out. Inspect the cache before retrying.";

// The child gets an allow-listed environment (HOME, USER, LANG, LC_*, TMPDIR
// of ours, then a fixed PATH and the git, pip and uv switches), standard
// input from /dev/null, and both output streams in one private file
// (O_EXCL|O_NOFOLLOW, 0600) that is read back, at most 65,536 bytes, and
// removed. A status other than 0 is no failure; callers judge it. At the
// deadline the group gets SIGTERM, then SIGKILL after the grace, the child
// is reaped, and the call fails with kCommandTimedOut.
Result<CommandOutput> run_command(const std::string& executable, const std::vector<std::string>& arguments,
                                  const CommandOptions& options = {});

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::string temporary_folder();

}  // namespace ov_native
