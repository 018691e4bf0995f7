/*
 * Splits paths into components and compares them purely as text, so "/a//b/." equals "/a/b" while
 * "/a/../b" and "/b" differ.
 */
#include "path_text.hpp"

namespace ov_ffi {

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        // For the last piece this becomes size + 1, which ends the loop.
        start = end + 1;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    const bool a_absolute = !a.empty() && a.front() == '/';
    const bool b_absolute = !b.empty() && b.front() == '/';
    return a_absolute == b_absolute && path_components(a) == path_components(b);
}

}  // namespace ov_ffi
