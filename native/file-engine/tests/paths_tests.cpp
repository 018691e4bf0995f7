/*
 * The path helpers are checked as pure text functions, with no disk access: first the standard
 * form, then splitting, joining and containment.
 */
#include <gtest/gtest.h>

#include "paths.hpp"

namespace {

using namespace ov_native;

TEST(Paths, StandardFormIsLexical) {
    struct Case {
        const char* path;
        const char* standard;
    };
    // At the root an extra ".." disappears, but a relative path keeps it: "a/../../b" gives
    // "../b". "..." and "..b" are ordinary names.
    for (const Case& c : {Case{"/", "/"}, Case{"//", "/"}, Case{"", ""}, Case{"/a/./b/", "/a/b"}, Case{"/a//b", "/a/b"},
                          Case{"/a/../../b", "/b"}, Case{"/..", "/"}, Case{"/a/b/..", "/a"}, Case{"/a/..", "/"},
                          Case{"a/../../b", "../b"}, Case{"../../a/..", "../.."}, Case{"./a", "a"},
                          Case{"/a/.../b", "/a/.../b"}, Case{"/a/..b/.c", "/a/..b/.c"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(paths::standardize(c.path), c.standard);
        // A path is standard exactly when standardizing leaves it unchanged. The string_view makes
        // this compare text, not pointers.
        EXPECT_EQ(paths::is_standard(c.path), std::string_view(c.path) == c.standard);
        EXPECT_EQ(paths::StandardPath(c.path).view(), c.standard);
    }
    // A very long component must come through whole.
    const std::string long_path = "/" + std::string(3000, 'x') + "/./y/";
    EXPECT_EQ(paths::StandardPath(long_path).view(), "/" + std::string(3000, 'x') + "/y");
}

TEST(Paths, ComponentsParentsAndContainment) {
    EXPECT_EQ(paths::last_component("/a/b/"), "b");
    EXPECT_EQ(paths::last_component("/"), "/");
    EXPECT_EQ(paths::last_component("b"), "b");
    EXPECT_EQ(paths::parent("/a/b"), "/a");
    EXPECT_EQ(paths::parent("/a"), "/");
    EXPECT_EQ(paths::join("/", "a"), "/a");
    EXPECT_EQ(paths::join("/h", "a/b"), "/h/a/b");
    // Where these differ from the shared helpers: the root and an empty base.
    EXPECT_EQ(paths::last_component("//"), "/");
    EXPECT_EQ(paths::last_component(""), "");
    EXPECT_EQ(paths::parent("/"), "/");
    EXPECT_EQ(paths::parent("a"), "/");
    EXPECT_EQ(paths::join("", "a"), "/a");
    EXPECT_TRUE(paths::inside("/a/b", "/a"));
    EXPECT_TRUE(paths::inside("/a", "/a"));
    EXPECT_TRUE(paths::inside("/a", "/"));
    // Sharing leading text is not enough; the match must end at a component boundary.
    EXPECT_FALSE(paths::inside("/ab", "/a"));
    // An empty base contains nothing, unlike "/".
    EXPECT_FALSE(paths::inside("/a", ""));
}

}  // namespace
