#pragma once
// A private folder for one test (mode 0700, made by mkdtemp under the real
// /tmp, so never below a symbolic link or in the user's home), removed with
// everything in it, folders a test locked included.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
public:
    // `prefix` starts the folder's name, to tell whose leftovers are whose.
    explicit TempDir(std::string_view prefix = "tarnwell-test");
    // Under `parent` (resolved the same way, refused in the home) instead of
    // /tmp: a second volume, or the disk a benchmark was pointed at.
    TempDir(std::string_view prefix, const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::filesystem::path fs_path() const { return path_; }
    std::string operator/(std::string_view relative) const;
    std::string file(std::string_view name) const { return *this / name; }

private:
    std::string path_;
};

// $TMPDIR when set and not empty, else /tmp: where a benchmark's data goes,
// so that a run can pick the disk.
std::string tmpdir_or_tmp();

// /dev/shm where the machine has it, else /tmp: for tests that make and
// remove thousands of files, whose disk writes would take most of their time.
std::string memory_tmp();

// Sets TMPDIR for the lifetime of the object, then puts back what was there.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& folder);
    ~ScopedTmpdir();
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

}  // namespace test_support
