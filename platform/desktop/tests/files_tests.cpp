#include <platform/desktop/files.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include "test_support/temp_dir.hpp"

namespace {

using namespace platform::desktop;
namespace stdfs = std::filesystem;

class DesktopFiles : public ::testing::Test {
protected:
    test_support::TempDir dir_{"desktop-files"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
    }
    void touch(const std::string& relative, const std::string& text = "x") {
        stdfs::create_directories(stdfs::path(root + "/" + relative).parent_path());
        std::ofstream(root + "/" + relative) << text;
    }
    std::string root;
};

TEST_F(DesktopFiles, ClearsOnlyRegularJpgFiles) {
    EXPECT_EQ(clear_previews(root + "/missing").value(), 0u);

    const std::string previews = root + "/PhotoPreviews";
    touch("PhotoPreviews/a.jpg");
    touch("PhotoPreviews/b.jpg");
    for (const char* kept : {"c.JPG", "d.jpeg", ".jpg", "e.png"}) touch(std::string("PhotoPreviews/") + kept);
    stdfs::create_directories(previews + "/x.jpg");
    touch("outside.jpg");
    stdfs::create_symlink(root + "/outside.jpg", previews + "/y.jpg");

    EXPECT_EQ(clear_previews(previews).value(), 2u);
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(previews)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".jpg", "c.JPG", "d.jpeg", "e.png", "x.jpg", "y.jpg"}));
    EXPECT_TRUE(stdfs::exists(root + "/outside.jpg"));
}

TEST_F(DesktopFiles, ALinkedOrSwappedFolderRedirectsNothing) {
    touch("real/keep.jpg");
    stdfs::create_directory_symlink(root + "/real", root + "/linked");
    const auto linked = clear_previews(root + "/linked");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().linked_folder);
    EXPECT_TRUE(stdfs::exists(root + "/real/keep.jpg"));

    touch("swapped/own.jpg");
    const auto swapped = clear_previews(root + "/swapped", [&] {
        stdfs::remove_all(root + "/swapped");
        stdfs::create_directory_symlink(root + "/real", root + "/swapped");
    });
    EXPECT_EQ(swapped.value(), 0u);
    EXPECT_TRUE(stdfs::exists(root + "/real/keep.jpg"));

    // A link further up the way is refused the same way.
    touch("real/deeper/inner.jpg");
    EXPECT_EQ(clear_previews(root + "/linked/deeper").value(), 0u);
    EXPECT_TRUE(stdfs::exists(root + "/real/deeper/inner.jpg"));
}

TEST_F(DesktopFiles, FindsBundlesWhereTheyAre) {
    touch("Apps/A.app/Contents/Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.a</string>"
          "<key>CFBundleDisplayName</key><string>Alpha</string></dict></plist>");
    touch("Apps/A.app/Contents/Helpers/Nested.app/Contents/Info.plist", "");
    stdfs::create_directories(root + "/Apps/Tools/B.app");
    stdfs::create_directories(root + "/Apps/.Hidden.app");
    stdfs::create_directories(root + "/Apps/.hidden/C.app");
    stdfs::create_directories(root + "/Apps/X.APP");
    touch("Apps/file.app");
    stdfs::create_directory_symlink(root + "/Apps/Tools", root + "/Apps/Linked");
    stdfs::create_directories(root + "/Home/D.app");

    auto bundles = installed_bundles({root + "/Apps", root + "/missing", root + "/Home"});
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles.back().path, root + "/Home/D.app");  // roots in order
    std::sort(bundles.begin(), bundles.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(bundles[0].path, root + "/Apps/A.app");
    EXPECT_EQ(bundles[0].identifier, "com.a");
    EXPECT_EQ(bundles[0].display_name, "Alpha");
    EXPECT_EQ(bundles[1].path, root + "/Apps/Tools/B.app");
    EXPECT_FALSE(bundles[1].identifier);
    EXPECT_FALSE(bundles[1].display_name);
}

TEST(DeviceName, IsTheHostName) { EXPECT_FALSE(device_name().empty()); }

}  // namespace
