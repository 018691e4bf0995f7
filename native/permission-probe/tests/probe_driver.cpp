// Stands in for the application executable in the probe's tests: the mode
// dispatch of main, with the deadline shortened from the environment.
#include <cstdio>
#include <cstdlib>

#include "ov_probe/permission_probe.hpp"

int main(int argc, char** argv) {
    ov_probe::ProbeSettings settings;
    if (const char* deadline = std::getenv("OV_TEST_PROBE_DEADLINE_MS"))
        settings.deadline = std::chrono::milliseconds(std::atol(deadline));
    if (const auto status = ov_probe::OVPermissionProbe::run_if_requested(argc, argv, settings)) return *status;
    std::puts("application");
    return 0;
}
