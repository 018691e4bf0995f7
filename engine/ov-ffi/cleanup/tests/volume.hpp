#pragma once
// A pretend second volume: every file marked here reports another device
// number through the file-system layer's status hook.

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/fs/testing.hpp"

namespace ov_ffi::testing {

class FakeVolume {
public:
    static constexpr std::uint64_t kDevice = 0x7e57'0001;

    FakeVolume()
        : hook_([this](platform::fs::testing::StatusCall, platform::fs::Status& status) {
              std::lock_guard lock(mutex_);
              if (files_.contains({status.device, status.inode})) status.device = kDevice;
          }) {}

    // Marks an existing file or folder (a link itself, not its target).
    void mark(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot mark " + path);
        std::lock_guard lock(mutex_);
        files_.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }

    // Before a marked file is removed: its inode may come back for another file.
    void forget(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::lock_guard lock(mutex_);
        files_.erase({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }

private:
    std::mutex mutex_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> files_;  // device, inode
    platform::fs::testing::ScopedStatusProvider hook_;
};

}  // namespace ov_ffi::testing
