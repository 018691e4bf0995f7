#pragma once
// The process modes of `tarnwell`, chosen from the whole argument list before
// any Qt object exists: a read worker, one of the other modes that take the
// process over, or the application.

#include <span>
#include <string>
#include <string_view>

namespace tarnwell_app {

inline constexpr std::string_view kReadWorkerFlag = "--orvane-read-worker";

// Whether an argument equals the flag exactly; "--orvane-read-worker=x" or
// further letters are not the flag.
bool asks_for_read_worker(std::span<const std::string> arguments);

// Takes the process over and ends it itself when the arguments ask for its
// mode; otherwise returns at once (its answer is not used).
using ProcessMode = bool (*)(std::span<const std::string> arguments);

// Looked at in order after the read worker, before the application starts.
std::span<const ProcessMode> process_modes();

// Returns only when the process is to be the application.
void dispatch_process_mode(std::span<const std::string> arguments);

}  // namespace tarnwell_app
