// tarnwell-scan-worker: reads one location for the file engine in a process
// of its own, so that a folder that hangs can be killed with its group.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ov_json/value.hpp>
#include <ov_native/engine.hpp>
#include <platform/apps/apps.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>
#include <platform/system/bundle.hpp>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin(), arguments.end(), "--orvane-read-worker") == arguments.end()) {
        (void)platform::fs::write_all(2, "This helper accepts read-only scan requests from tarnwell.\n");
        std::exit(2);
    }
    // A closed standard output must fail the write (status 74), not end the
    // process silently.
    platform::process::ignore_broken_pipes();
    // What the system takes from the worker's own bundle information (the
    // list beside it in the bundle's Helpers) when it starts.
    const auto program = platform::system::running_program();
    const auto launch = program ? platform::apps::launch_information(*program) : platform::apps::LaunchInformation{};
    auto ready = ov_json::dump(nlohmann::json{{"type", "workerReady"},
                                              {"backgroundOnly", launch.background_only},
                                              {"activationPolicy", launch.activation_policy}});
    if (ready) {
        ready->push_back('\n');
        if (!ov_native::OVMacEngine::write_worker_output(*ready, 1)) std::exit(74);
    }
    std::exit(ov_native::OVMacEngine::run_read_worker(arguments));
}
