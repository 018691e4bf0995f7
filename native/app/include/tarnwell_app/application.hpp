#pragma once

namespace tarnwell_app {

// The application mode: the main window, until its last window closes.
int run_application(int& argc, char** argv);

}  // namespace tarnwell_app
