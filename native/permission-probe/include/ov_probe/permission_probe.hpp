#pragma once
// The permission-probe mode of the application executable: started with
// "--orvane-engine-permission-probe <request> <report>", it runs the bundle's
// scan worker on the request, collects its output and writes a report of
// what happened instead of starting the application.

#include <chrono>
#include <optional>
#include <span>
#include <string>

namespace ov_probe {

struct ProbeSettings {
    // How long the worker may run before it is asked to terminate.
    std::chrono::milliseconds deadline{50000};
    // How long it then has before it is killed.
    std::chrono::milliseconds terminate_grace{200};
    std::chrono::milliseconds poll{20};
    // This program's own path; by default what /proc/self/exe names.
    std::optional<std::string> executable;
};

class OVPermissionProbe {
public:
    static constexpr const char* kFlag = "--orvane-engine-permission-probe";

    // None when the flag is absent (the application then starts); otherwise
    // the process's exit status once the probe has run: 0 when the worker
    // exited 0, 2 when the paths are missing, 1 otherwise. The caller
    // returns it from main.
    static std::optional<int> run_if_requested(std::span<const std::string> arguments,
                                               const ProbeSettings& settings = {});
    static std::optional<int> run_if_requested(int argc, char** argv, const ProbeSettings& settings = {});
};

}  // namespace ov_probe
