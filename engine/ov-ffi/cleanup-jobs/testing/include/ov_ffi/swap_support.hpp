#pragma once
// What the race tests put in the way of a rename: a name swapped for a link
// to somewhere else, and put back afterwards; the racing thread itself is the
// shared test support's DelayedRacer.

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/racer.hpp"

namespace ov_ffi::testing {

// One kind of swap: `swap` runs on the racing thread, `undo` afterwards.
struct Swap {
    const char* name;
    std::function<void(const nlohmann::json& entry)> swap;
    std::function<void(const nlohmann::json& entry)> undo;
};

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
