#pragma once
// Small file helpers for tests that build trees.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ov_native::testing {

// Writes `text` to `path`, making the folders on the way.
inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What the file system allocated for `path`, as a snapshot counts it.
inline std::int64_t allocated(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// The whole content of a file; empty when it cannot be read.
inline std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A process is gone once it has no /proc entry or is a zombie left to its
// new parent.
inline bool process_gone(const std::string& pid) {
    const std::string stat = text_of("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Whether the process ends within a deadline generous enough for a busy
// machine, where a killed process may take long to be reaped.
inline bool process_ends(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace ov_native::testing
