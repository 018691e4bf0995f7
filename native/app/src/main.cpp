// tarnwell: the application, or one of its worker modes when the arguments
// ask for one.

#include <string>
#include <vector>

#include "orvane_app/application.hpp"
#include "orvane_app/process_mode.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    orvane_app::dispatch_process_mode(arguments);
    return orvane_app::run_application(argc, argv);
}
