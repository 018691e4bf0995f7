#pragma once
// Processes running under short names of a test's choosing: "?", "-", "" or
// a character outside ASCII, as any program may name itself.

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// The program that names itself (built beside this library).
std::string named_process_program();

class NamedProcesses {
public:
    // Starts `program` (named_process_program() or a copy of it under another
    // name) once for each name; each has named itself before this returns.
    // `started()` says whether all did.
    NamedProcesses(const std::vector<std::string>& names, const std::string& program = named_process_program());
    // Ends and reaps every one of them.
    ~NamedProcesses();
    NamedProcesses(const NamedProcesses&) = delete;
    NamedProcesses& operator=(const NamedProcesses&) = delete;

    bool started() const { return started_; }
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
    int hold_ = -1;  // their standard input: closed, they end
    bool started_ = false;
};

}  // namespace test_support
