/*
 * Splits and joins slash-separated path text without consulting the file system.
 */
#include <ov_scan/paths.hpp>

namespace ov_scan {

PathComponents split_path(std::string_view path) {
    PathComponents out;
    out.absolute = !path.empty() && path.front() == '/';
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        std::string_view name = path.substr(i, j - i);
        // Repeated or trailing slashes give empty names, dropped like "."; ".." stays, so
        // "/a//./b/.." yields a, b and "..".
        if (!name.empty() && name != ".") out.names.push_back(name);
        i = j;
    }
    return out;
}

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace ov_scan
