#pragma once
// Where the running program lives. Built as an application it sits in
// `<name>.app/Contents/MacOS/`, its helpers in `Contents/Helpers/`; a program
// outside such a layout is its own folder's "bundle".

#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// The absolute path of the running executable (/proc/self/exe).
std::optional<std::string> running_program();

// The bundle folder of an absolute program path: the `.app` folder when the
// program lies in its `Contents/MacOS`, else the program's own folder.
std::string bundle_path_of(std::string_view program);

// The path of a helper program: `Contents/Helpers/<name>` inside a bundle,
// beside the program otherwise.
std::string helper_path_of(std::string_view program, std::string_view name);

std::optional<std::string> application_bundle_path();

}  // namespace platform::system
