#pragma once
// Functions exported by the running process, looked up by name.

#include <string>

namespace platform::ui {

// The address of `name` among the process's own symbols, or null with the
// loader's reason in `trace`.
void* find_process_symbol(const char* name, std::string& trace);
// A description of the running process's program, for messages.
std::string describe_process();

}  // namespace platform::ui
