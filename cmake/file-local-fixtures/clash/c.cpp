// Names that are no file-local function of namespace x: none of them clash.
#include <string>

#define TEST(a, b) void a##_##b()

namespace y {
namespace {

int parent_of(int depth) { return depth - 1; }  // another namespace's

}  // namespace
}  // namespace y

namespace x {

struct Tree {
    int parent_of() const { return 0; }  // a member
    static int helper(int n) { return n; }
    int twice();
};

int Tree::twice() { return 2; }  // a member defined outside its class

namespace {

const auto helper = [](int n) { return n; };  // a variable
const char* kText = "namespace { int parent_of() { return 0; } }";
const char* kRaw = R"(
static int helper(int n) { return n; }
)";
/* int twice(int n) { return n; } */

TEST(parent_of, works) {}

int lonely() { return 1'000; }

}  // namespace

int parent_depth(int depth) { return y::parent_of(depth) + lonely() + helper(0) + Tree::helper(0); }

}  // namespace x
