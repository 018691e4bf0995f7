/*
 * Finds the running executable and derives its bundle and helper paths. Apart from the link read
 * in running_program, this is pure text work on paths: nothing checks that a folder or helper
 * exists.
 */
#include "platform/system/bundle.hpp"

#include <limits.h>
#include <unistd.h>

namespace platform::system {

namespace {

// The folder part of a path: empty for a bare name.
std::string_view folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool in_bundle(std::string_view program) { return folder_of(program).ends_with(".app/Contents/MacOS"); }

std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

}  // namespace

std::optional<std::string> running_program() {
    char buffer[PATH_MAX];
    const auto length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer
    // counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string bundle_path_of(std::string_view program) {
    const auto folder = folder_of(program);
    // Two steps up from the program's folder: "/opt/X.app/Contents/MacOS" gives
    // "/opt/X.app/Contents", then "/opt/X.app".
    if (in_bundle(program)) return std::string(folder_of(folder_of(folder)));
    return std::string(folder);
}

std::string helper_path_of(std::string_view program, std::string_view name) {
    if (in_bundle(program)) return join(join(bundle_path_of(program), "Contents/Helpers"), name);
    return join(folder_of(program), name);
}

std::optional<std::string> application_bundle_path() {
    auto program = running_program();
    if (!program) return std::nullopt;
    return bundle_path_of(*program);
}

}  // namespace platform::system
