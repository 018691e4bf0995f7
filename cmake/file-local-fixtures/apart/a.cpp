// The same names in a file of another group, which never shares a batch with them.
#include <string>

namespace x {
namespace {

std::string parent_of(const std::string& path) { return path; }

}  // namespace

static int helper(int n) { return n; }

int use_apart() { return helper(static_cast<int>(parent_of("a").size())); }

}  // namespace x
