#pragma once
// Chains of nested folders deeper than a path may name: made and removed
// relative to held descriptors, one level at a time.

#include <cstddef>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ov_scan::test {

// Makes `levels` folders named `name`, each inside the one before, below `root`.
inline void make_chain(const std::string& root, std::size_t levels, const char* name = "d") {
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw std::runtime_error("cannot open " + root);
    for (std::size_t i = 0; i < levels; ++i) {
        const int next = ::mkdirat(folder, name, 0700) == 0
                             ? ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        ::close(folder);
        if (next < 0) throw std::runtime_error("cannot make level " + std::to_string(i));
        folder = next;
    }
    ::close(folder);
}

// Removes a chain of empty folders named `name` below `root`: the rest of the
// chain is lifted one level up before each emptied level goes, so every step
// is relative to `root` whatever the depth.
inline void remove_chain(const std::string& root, const char* name = "d") {
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    for (;;) {
        const int level = ::openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (level < 0) break;
        const bool deeper = ::renameat(level, name, top, ".lifted") == 0;
        ::close(level);
        if (::unlinkat(top, name, AT_REMOVEDIR) != 0 || !deeper) break;
        if (::renameat(top, ".lifted", top, name) != 0) break;
    }
    ::close(top);
}

}  // namespace ov_scan::test
