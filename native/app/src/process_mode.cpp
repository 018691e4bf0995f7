#include "tarnwell_app/process_mode.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <ov_native/engine.hpp>
#include <ov_probe/permission_probe.hpp>
#include <platform/process/process.hpp>

namespace tarnwell_app {

namespace {

// A mode that ran exits with its status; the application starts otherwise.
bool permission_probe(std::span<const std::string> arguments) {
    const std::optional<int> status = ov_probe::OVPermissionProbe::run_if_requested(arguments);
    if (!status) return false;
    std::exit(*status);
}

constexpr std::array kProcessModes = {ProcessMode{&permission_probe}};

}  // namespace

bool asks_for_read_worker(std::span<const std::string> arguments) {
    return std::ranges::find(arguments, kReadWorkerFlag) != arguments.end();
}

std::span<const ProcessMode> process_modes() { return kProcessModes; }

void dispatch_process_mode(std::span<const std::string> arguments) {
    if (asks_for_read_worker(arguments)) {
        // A closed standard output must fail the write with its own status
        // instead of ending the worker silently.
        platform::process::ignore_broken_pipes();
        std::exit(ov_native::OVMacEngine::run_read_worker(arguments));
    }
    for (const auto mode : process_modes()) (void)mode(arguments);
}

}  // namespace tarnwell_app
