/*
 * Gives the scanner tests their file helpers and a descriptor count. The count includes the dot
 * entries and the listing's own descriptor, so compare two counts; it is 0 if the folder cannot be
 * opened.
 */
#pragma once
// Small fixtures shared by the scanner tests.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"

namespace ov_scan::test {

using test_support::make_dir;
using test_support::TempDir;
using test_support::touch;

inline int open_descriptor_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace ov_scan::test
