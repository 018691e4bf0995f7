/*
 * Takes one pass over Linux's /proc and returns a plain record per process, for tests to search by
 * state, parent or group.
 */
#pragma once
// For tests of read workers: the processes /proc shows (what a worker left
// behind).

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ov_native::testing {

struct ProcessEntry {
    int pid = 0;
    char state = 0;  // 'Z' for a zombie
    int parent = 0;
    int group = 0;
};

inline std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        ProcessEntry process;
        process.pid = std::atoi(entry->d_name);
        // atoi gives 0 for names that are not numbers, such as "self".
        if (process.pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // A process name may itself contain spaces or ")", so the fields are read after the last
        // one: "7 (a) b) S 1 7" gives S, 1 and 7. A process that has ended since the listing
        // yields no text and is skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &process.state, &process.parent, &process.group) == 3)
            out.push_back(process);
    }
    ::closedir(proc);
    return out;
}

}  // namespace ov_native::testing
