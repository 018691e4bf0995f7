#pragma once
// For tests only: git is otherwise always /usr/bin/git.

#include <string>

namespace ov_ffi::policy_environment::testing {

// Runs `program` in place of /usr/bin/git while it lives. Install only while
// no other thread runs git queries.
class ScopedGitProgram {
public:
    explicit ScopedGitProgram(std::string program);
    ~ScopedGitProgram();
    ScopedGitProgram(const ScopedGitProgram&) = delete;
    ScopedGitProgram& operator=(const ScopedGitProgram&) = delete;

private:
    std::string program_;
    const std::string* previous_;
};

}  // namespace ov_ffi::policy_environment::testing
