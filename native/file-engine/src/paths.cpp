#include "paths.hpp"

#include <cstring>

#include <ov_base/paths.hpp>

namespace ov_native::paths {
namespace {

// Writes the standard form into `out`, which holds at least path.size()
// bytes (the form is never longer); answers its length.
std::size_t standardize_to(std::string_view path, char* out) noexcept {
    const bool absolute = !path.empty() && path.front() == '/';
    std::size_t n = 0;
    if (absolute) out[n++] = '/';
    // Below `floor` nothing is popped: the root, or leading ".." of a relative path.
    std::size_t floor = n;
    auto append = [&](std::string_view part) {
        if (n > 0 && out[n - 1] != '/') out[n++] = '/';
        for (char c : part) out[n++] = c;
    };
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        const std::string_view part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (n > floor) {
                std::size_t k = n;
                while (k > floor && out[k - 1] != '/') --k;
                n = k > floor ? k - 1 : floor;
            } else if (!absolute) {
                append(part);
                floor = n;
            }
            continue;
        }
        append(part);
    }
    return n;
}

}  // namespace

bool is_standard(std::string_view path) noexcept {
    // One pass: no empty component (a repeated or trailing slash), no "." or "..".
    const std::size_t n = path.size();
    std::size_t i = n > 0 && path[0] == '/' ? 1 : 0;
    if (i == n) return true;
    for (;;) {
        const void* slash = std::memchr(path.data() + i, '/', n - i);
        const std::size_t j = slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) : n;
        const std::size_t length = j - i;
        if (length == 0) return false;
        if (length <= 2 && path[i] == '.' && (length == 1 || path[i + 1] == '.')) return false;
        if (j == n) return true;
        i = j + 1;
    }
}

std::string standardize(std::string_view path) {
    std::string out(path.size(), '\0');
    out.resize(standardize_to(path, out.data()));
    return out;
}

StandardPath::StandardPath(std::string_view path) {
    if (is_standard(path)) {
        view_ = path;
    } else if (path.size() <= sizeof stack_) {
        view_ = std::string_view(stack_, standardize_to(path, stack_));
    } else {
        heap_ = standardize(path);
        view_ = heap_;
    }
}

std::string_view last_component(std::string_view path) noexcept {
    // The root names itself here, where a progress line or a message shows it.
    const std::string_view name = ov_base::paths::last_component(path);
    return name.empty() && !path.empty() ? std::string_view("/") : name;
}

std::string_view parent(std::string_view path) noexcept { return ov_base::paths::lexical_parent(path).value_or("/"); }

std::string join(std::string_view base, std::string_view relative) {
    // An empty base stands for the root, so the result never turns relative.
    return ov_base::paths::join(base.empty() ? std::string_view("/") : base, relative);
}

bool inside(std::string_view path, std::string_view folder) noexcept {
    if (folder.empty() || !path.starts_with(folder)) return false;
    if (path.size() == folder.size()) return true;
    return folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace ov_native::paths
