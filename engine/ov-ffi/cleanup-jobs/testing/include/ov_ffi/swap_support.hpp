#pragma once
// What the race tests put in the way of a rename: a name swapped for a link
// to somewhere else, and put back afterwards.

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace ov_ffi::testing {

// Moves `path` aside and leaves a link to `target` under its name.
inline void swap_for_link(const std::string& path, const std::string& target) {
    if (::rename(path.c_str(), (path + ".saved").c_str()) == 0) (void)::symlink(target.c_str(), path.c_str());
}

// Undoes swap_for_link, when it happened.
inline void put_back(const std::string& path) {
    if (::access((path + ".saved").c_str(), F_OK) != 0) return;
    ::unlink(path.c_str());
    ::rename((path + ".saved").c_str(), path.c_str());
}

}  // namespace ov_ffi::testing
