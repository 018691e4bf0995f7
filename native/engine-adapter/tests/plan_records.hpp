/*
 * Builds plan records from files on disk, so that a test's plan agrees with what a move finds at
 * the same paths. A record is a snapshot: take it before changing the file.
 */
#pragma once
// Plan records of real files, as the engine writes them.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/channel/value.hpp"

namespace orvane_engine::testing {

// Uses lstat, so a link is described itself and not its target. The link count is a fixed 1,
// whatever the file has.
inline platform::channel::Map identity_record(const std::string& path) {
    using platform::channel::Value;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return platform::channel::Map{
        {"device", Value::int64(static_cast<std::int64_t>(st.st_dev))},
        {"inode", Value::int64(static_cast<std::int64_t>(st.st_ino))},
        {"mode", static_cast<std::int64_t>(st.st_mode)},
        {"links", 1},
        {"size", Value::int64(st.st_size)},
        {"modified_ns", std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec)},
        {"changed_ns", std::to_string(st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec)}};
}

inline platform::channel::Map parent(const std::string& path) {
    return platform::channel::Map{{"path", path}, {"identity", identity_record(path)}};
}

// Gives an empty string for a file that cannot be opened.
inline std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvane_engine::testing
