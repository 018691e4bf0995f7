/*
 * Adds twice(1) to one less than the length of the text before the last slash: for "a/b" that is 0
 * + 2.
 */
#include <string_view>

namespace x {
namespace {

[[nodiscard]] std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

template <class T, class = decltype(T{} + 1)>
T twice(T value) {
    return value * 2;
}

}  // namespace

static int helper(long n) { return static_cast<int>(n) - 1; }

int use_b() { return helper(static_cast<long>(parent_of("a/b").size())) + twice(1); }

}  // namespace x
