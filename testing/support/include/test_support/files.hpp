#pragma once
// Fixture writers: files of given content or size, folders and small trees.
// They throw std::runtime_error when the disk refuses, which fails the test
// that asked.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_support {

// Writes `content` over `path` (created when missing); `mode`, when given, is
// set afterwards.
void write_file(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// A file of `size` bytes of `fill`.
void write_sized(const std::string& path, std::size_t size, char fill = 'x');

// Files below `root`, each with the folders above it: {relative path, content}.
void make_tree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files);

// Everything in the file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A new empty file (mode 0600); fails when something is there already.
void touch(const std::string& path);

// A new folder with exactly `mode`.
void make_dir(const std::string& path, mode_t mode = 0755);

// The permission bits of `path` itself (a link is not followed), 0 when absent.
unsigned mode_of(const std::string& path);

// A counter of this process's /proc/self/io ("write_bytes", "wchar"), or -1.
long long process_io(const std::string& name);

// A folder held open from the start, to be watched whatever name it has
// later: `path()` ("/proc/self/fd/<n>") reaches the folder itself. Throws
// when it cannot be opened.
class HeldFolder {
public:
    explicit HeldFolder(const std::string& path);
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace test_support
