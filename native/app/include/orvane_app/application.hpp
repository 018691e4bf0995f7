#pragma once

namespace orvane_app {

// The application mode: the main window, until its last window closes.
int run_application(int& argc, char** argv);

}  // namespace orvane_app
