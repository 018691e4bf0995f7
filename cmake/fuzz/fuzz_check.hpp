#pragma once
// The one way a fuzz target reports a broken invariant: say what and where,
// then abort so that libFuzzer keeps the input and the replay test fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwell_fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %.*s\n  %.*s\n", file, line, static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace tarnwell_fuzz

#define FUZZ_CHECK(cond, detail)                                                   \
    do {                                                                           \
        if (!(cond)) ::tarnwell_fuzz::broken(#cond, (detail), __FILE__, __LINE__); \
    } while (0)
