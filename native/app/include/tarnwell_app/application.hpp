#pragma once

namespace tarnwell_app {

// The home's Trash, made when it is missing; a refusal goes to the log and
// the program starts all the same (cleanups then say the Trash is unavailable).
void prepare_home_trash();

// What the program's heap is allowed before any of its threads start.
void prepare_heap();

// The application mode: the main window, until its last window closes.
int run_application(int& argc, char** argv);

}  // namespace tarnwell_app
