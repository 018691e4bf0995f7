// Two files of one group, each with a file-local parent_of and helper of
// its own, and a plain twice beside the other's template: in one batch
// they would overload each other.
#include <string>

namespace x {
namespace {

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

int twice(int value) { return value + value; }

}  // namespace

static int helper(int n) { return n + 1; }

int use_a() { return helper(static_cast<int>(parent_of("a/b").size())) + twice(1); }

}  // namespace x
