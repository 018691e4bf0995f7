/*
 * Copies the allowed variables out of environ, taking an entry without an equals sign as all name,
 * then appends a fixed PATH, so the caller's own PATH is never passed on.
 */
#include "platform/process/environment.hpp"

#include <string_view>

extern char** environ;

namespace platform::process {

std::vector<std::string> helper_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (name == "HOME" || name == "USER" || name == "LANG" || name == "TMPDIR" || name.starts_with("LC_"))
            out.emplace_back(text);
    }
    out.emplace_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    return out;
}

}  // namespace platform::process
