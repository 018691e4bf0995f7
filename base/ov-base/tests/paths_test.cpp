/*
 * Checks the path functions as pure text operations, so none of the paths needs to exist. Most
 * tests run a table of inputs through two or three related functions, which keeps their answers
 * consistent with each other: equality with containment, parent with last component, standardize
 * with is_standard and StandardPath. The later cases cover the root and the empty text, where
 * functions that otherwise look alike give different answers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_base/paths.hpp"

namespace {

namespace paths = ov_base::paths;

TEST(PathComponents, RelativeCurrentOnlyAtStart) {
    using paths::equal;
    EXPECT_TRUE(equal("a/./b", "a/b"));
    // A leading "." is a component of its own, while the inner one above disappears.
    EXPECT_FALSE(equal("./a", "a"));
    EXPECT_TRUE(equal("/a//b///", "/a/b"));
    EXPECT_FALSE(equal("/a", "a"));
}

// One pair of paths with the answers of both relations; equal paths also count as under_or_at.
struct RelationCase {
    std::string_view path;
    std::string_view base;
    bool equal;
    bool under_or_at;
};

TEST(Paths, EqualityAndContainmentByComponent) {
    const std::vector<RelationCase> cases = {
        {"/a/b", "/a/b", true, true},
        {"/a/b/", "/a/b", true, true},
        {"/a//b///", "/a/b", true, true},
        {"/a/./b", "/a/b", true, true},
        {"a/./b", "a/b", true, true},
        {"./a", "a", false, false},  // "." stays as the first component of a relative path
        {"/a", "a", false, false},
        {"/a/b/c", "/a/b", false, true},
        {"/a/bc", "/a/b", false, false},  // a name that only begins with the base's name
        {"/a", "/a/b", false, false},
        {"/a/../b", "/a", false, true},  // nothing is resolved
        {"/anything", "", false, true},
        {"/", "/", true, true},
    };
    for (const auto& c : cases) {
        // Names the pair in a failure message, as all rows share the same two expectations.
        SCOPED_TRACE(std::string(c.path) + " vs " + std::string(c.base));
        EXPECT_EQ(paths::equal(c.path, c.base), c.equal);
        EXPECT_EQ(paths::under_or_at(c.path, c.base), c.under_or_at);
    }
}

TEST(Paths, ComponentsAndNames) {
    using K = paths::ComponentKind;
    EXPECT_EQ(paths::components("/a/../b/"),
              (std::vector<paths::Component>{{K::Root, "/"}, {K::Normal, "a"}, {K::Parent, ".."}, {K::Normal, "b"}}));
    // The final "." is dropped because it is not the first component.
    EXPECT_EQ(paths::components("./a/."), (std::vector<paths::Component>{{K::Current, "."}, {K::Normal, "a"}}));
    EXPECT_TRUE(paths::has_parent_component(paths::components("a/../b")));
    EXPECT_EQ(paths::names("//a/./b/../c//"), (std::vector<std::string_view>{"a", "b", "..", "c"}));
    EXPECT_TRUE(paths::names("/").empty());
    EXPECT_TRUE(paths::names("").empty());

    // The base's trailing slash yields no component, so it does not hinder the match.
    const auto rest = paths::strip_prefix("/home/u/Library/Caches/x", "/home/u/");
    ASSERT_TRUE(rest);
    EXPECT_EQ(paths::join_names(*rest), "Library/Caches/x");
    // "uv" and "u" differ as whole components, although the text of one begins with the other.
    EXPECT_FALSE(paths::strip_prefix("/home/uv/x", "/home/u"));
    // The tail is relative on purpose: "/b/c" would begin with a Root component and match only at
    // the start of a path.
    EXPECT_TRUE(paths::ends_with(paths::components("/a/b/c"), paths::components("b/c")));
}

// A parent of none is distinct from "/": "/a" has the root as parent, while "/" and "a" have none.
struct ParentCase {
    std::string_view path;
    std::optional<std::string_view> parent;
    std::string_view last;
};

TEST(Paths, LexicalParentAndLastComponent) {
    // In "/a//b" both slashes go with the last name. "//" trims to "/", which has neither a parent
    // nor a last component.
    const std::vector<ParentCase> cases = {
        {"/a/b", "/a", "b"},      {"/a/b//", "/a", "b"},   {"/a//b", "/a", "b"},
        {"/a", "/", "a"},         {"/", std::nullopt, ""}, {"", std::nullopt, ""},
        {"a", std::nullopt, "a"}, {"a/b", "a", "b"},       {"//", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(paths::lexical_parent(c.path), c.parent);
        EXPECT_EQ(paths::last_component(c.path), c.last);
    }
}

TEST(Paths, JoinPutsOneSeparator) {
    EXPECT_EQ(paths::join("/a", "b"), "/a/b");
    EXPECT_EQ(paths::join("/a/", "b"), "/a/b");
    EXPECT_EQ(paths::join("/", "b"), "/b");
    EXPECT_EQ(paths::join("", "b"), "b");
}

TEST(StandardPaths, StandardFormIsLexical) {
    struct Case {
        const char* path;
        const char* standard;
    };
    // In "/a/../../b" the first ".." removes "a", the second is dropped at the root, and "/b"
    // remains. In "../../a/.." the leading pair is kept and only "a" is cancelled. "..." and "..b"
    // are ordinary names.
    for (const Case& c : {Case{"/", "/"}, Case{"//", "/"}, Case{"", ""}, Case{"/a/./b/", "/a/b"}, Case{"/a//b", "/a/b"},
                          Case{"/a/../../b", "/b"}, Case{"/..", "/"}, Case{"/a/b/..", "/a"}, Case{"/a/..", "/"},
                          Case{"a/../../b", "../b"}, Case{"../../a/..", "../.."}, Case{"./a", "a"},
                          Case{"/a/.../b", "/a/.../b"}, Case{"/a/..b/.c", "/a/..b/.c"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(paths::standardize(c.path), c.standard);
        // The expected answer comes from the table itself: a path is standard exactly when its
        // standard form is the same text.
        EXPECT_EQ(paths::is_standard(c.path), std::string_view(c.path) == c.standard);
        EXPECT_EQ(paths::StandardPath(c.path).view(), c.standard);
    }
    // At 3006 bytes and not in standard form, this is too long for the 1024-byte stack buffer and
    // goes through the heap string.
    const std::string long_path = "/" + std::string(3000, 'x') + "/./y/";
    EXPECT_EQ(paths::StandardPath(long_path).view(), "/" + std::string(3000, 'x') + "/y");
}

TEST(StandardPaths, ComponentsParentsAndContainment) {
    EXPECT_EQ(paths::display_name("/a/b/"), "b");
    EXPECT_EQ(paths::display_name("/"), "/");
    EXPECT_EQ(paths::display_name("b"), "b");
    EXPECT_EQ(paths::parent_or_root("/a/b"), "/a");
    EXPECT_EQ(paths::parent_or_root("/a"), "/");
    EXPECT_EQ(paths::join_from_root("/", "a"), "/a");
    EXPECT_EQ(paths::join_from_root("/h", "a/b"), "/h/a/b");
    // Where these differ from the shared helpers: the root and an empty base.
    EXPECT_EQ(paths::display_name("//"), "/");
    // An empty text has no root to name, so it stays empty, unlike "//" above.
    EXPECT_EQ(paths::display_name(""), "");
    // lexical_parent gives none for both "/" and "a", and each none becomes the root.
    EXPECT_EQ(paths::parent_or_root("/"), "/");
    EXPECT_EQ(paths::parent_or_root("a"), "/");
    EXPECT_EQ(paths::join_from_root("", "a"), "/a");
    EXPECT_TRUE(paths::inside("/a/b", "/a"));
    EXPECT_TRUE(paths::inside("/a", "/a"));
    EXPECT_TRUE(paths::inside("/a", "/"));
    // The byte after the prefix is "b", not a slash.
    EXPECT_FALSE(paths::inside("/ab", "/a"));
    // under_or_at answers the opposite for an empty base.
    EXPECT_FALSE(paths::inside("/a", ""));
}

}  // namespace
