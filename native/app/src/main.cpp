// tarnwell: the application, or one of its worker modes when the arguments
// ask for one.

#include <string>
#include <vector>

#include "tarnwell_app/application.hpp"
#include "tarnwell_app/process_mode.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    tarnwell_app::dispatch_process_mode(arguments);
    return tarnwell_app::run_application(argc, argv);
}
