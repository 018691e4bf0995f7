#pragma once
// The names of every running program, read from the process-status tool and
// checked line by line; a listing that cannot be trusted whole is refused.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ov_apple/error.hpp"

namespace orvane_engine::OVRunningOwners {

inline constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

struct Settings {
    std::string ps_path = "/bin/ps";
    // Where the running applications are found.
    std::string proc_root = "/proc";
    std::chrono::milliseconds deadline{2000};
    // How long the pipes may stay open after the tool ended.
    std::chrono::milliseconds pipe_grace{250};
};

// Base names of every process (with "python", "python3" and "ruby" for their
// interpreters) and the names and bundle identifiers of running applications, sorted
// and distinct. Blocks for at most about 2.25 seconds.
ov_apple::Result<std::vector<std::string>> snapshot(const Settings& settings = {});

// The same names from the process table read directly, without starting
// the tool: each process's line is what the tool prints for it in the C
// locale, and the lines go through `parse`; a process whose short name is
// empty or a placeholder is named by its executable's last component where
// that link is readable. Where there is no process table to read, the
// tool's snapshot. Cheap enough to take before every move.
ov_apple::Result<std::vector<std::string>> observe(const Settings& settings = {});

// The tool's standard output ("pid comm" lines) into sorted distinct names.
ov_apple::Result<std::vector<std::string>> parse(std::string_view output);

}  // namespace orvane_engine::OVRunningOwners
