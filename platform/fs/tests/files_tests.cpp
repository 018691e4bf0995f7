/*
 * Exercises the helpers that create, replace, read and copy files, working on a real temporary
 * folder. The fixture gives each test a fresh root and small readers built on lstat and the
 * standard library, so the disk is judged without going through the helpers under test. Each
 * helper's result is checked first, with an errno number in error().value on failure, and then
 * what is left on disk: contents, mode bits and names.
 */
#include <platform/fs/files.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support/temp_dir.hpp"

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

class Scratch : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    // Reads the entry itself, so a link shows its own mode. The mask keeps the set-id and sticky
    // bits too, so a stray one breaks a comparison with 0700.
    static unsigned mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // A file that cannot be opened reads as an empty string, which fails any comparison with
    // expected text.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Directory iteration has no fixed order, hence the sort. Hidden names are listed as well, so
    // a leftover temporary shows whatever it is called.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(root_)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Must stay above root_: members are initialised in declaration order and root_ takes its
    // value from this one.
    test_support::TempDir scratch_{"platform-files"};
    std::string root_ = scratch_.path();
};

TEST_F(Scratch, PrivateFolderIsOwnerOnlyAndGoesWithItsFiles) {
    // With a mask of 077 a folder requested as 0777 would still come out as 0700. Clearing the
    // mask makes the modes below those the helper asked for.
    const mode_t old_mask = ::umask(0);
    {
        // The inner scope ends the folder's life before the last check, while out.ndjson is still
        // inside it, so removal has to cover the contents too.
        fs::PrivateFolder folder;
        ASSERT_TRUE(folder.make(root_, "box"));
        EXPECT_EQ(folder.path(), at("box"));
        EXPECT_EQ(mode_of(at("box")), 0700u);
        auto file = folder.create_file("out.ndjson", O_WRONLY);
        ASSERT_TRUE(file);
        EXPECT_EQ(mode_of(at("box/out.ndjson")), 0600u);
        ASSERT_TRUE(fs::write_all(file->get(), "line\n"));
        // A second create of the same name never opens what is there.
        auto again = folder.create_file("out.ndjson", O_WRONLY);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().value, EEXIST);
    }
    ::umask(old_mask);
    EXPECT_FALSE(stdfs::exists(at("box")));
}

TEST_F(Scratch, PrivateFolderRefusesWhatIsAlreadyThere) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { stdfs::create_directory(p); }},
        {"link to a folder", [this](const std::string& p) {
             stdfs::create_directory(at("elsewhere"));
             stdfs::create_directory_symlink(at("elsewhere"), p);
         }},
        {"file", [](const std::string& p) { std::ofstream(p) << "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string planted = at("planted");
        c.plant(planted);
        {
            // Scoped so that the destructor of a folder that failed to be made runs before the
            // check that the planted entry survived.
            fs::PrivateFolder folder;
            auto made = folder.make(root_, "planted");
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().value, EEXIST);
        }
        // Not ours: left as it was.
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(planted)));
        std::error_code ec;
        // Frees both names for the next case. Removing a link leaves its target, so "elsewhere"
        // needs its own call; where it was never made, that call removes nothing.
        stdfs::remove_all(planted, ec);
        stdfs::remove_all(at("elsewhere"), ec);
    }
}

TEST_F(Scratch, PrivateFolderFileNeverFollowsALink) {
    fs::PrivateFolder folder;
    ASSERT_TRUE(folder.make(root_, "box"));
    std::ofstream(at("target")) << "keep";
    // The target exists and is writable, so an open that followed the link would succeed; the
    // failure shows that it was not followed.
    stdfs::create_symlink(at("target"), at("box/out"));
    auto file = folder.create_file("out", O_WRONLY);
    ASSERT_FALSE(file);
    EXPECT_EQ(read(at("target")), "keep");
}

TEST_F(Scratch, ReplaceFileContentsSwapsInAWholeFileAndLeavesNoTemporary) {
    auto dir = fs::open_directory_at(AT_FDCWD, root_);
    ASSERT_TRUE(dir);
    std::ofstream(at("report.json")) << "old";
    ASSERT_TRUE(fs::replace_file_contents(dir->get(), "report.json", "{\n  \"a\": 1\n}"));
    EXPECT_EQ(read(at("report.json")), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(at("report.json")), 0600u);
    // A temporary left beside the report would appear here as a second name.
    EXPECT_EQ(names(), std::vector<std::string>{"report.json"});

    // A link in the report's place is replaced, its target untouched.
    std::ofstream(at("target")) << "keep";
    stdfs::create_symlink(at("target"), at("linked.json"));
    ASSERT_TRUE(fs::replace_file_contents(dir->get(), "linked.json", "new"));
    EXPECT_FALSE(stdfs::is_symlink(at("linked.json")));
    EXPECT_EQ(read(at("target")), "keep");

    // A folder in its place cannot be replaced: the temporary goes.
    stdfs::create_directory(at("taken"));
    std::ofstream(at("taken/inside")) << "x";
    ASSERT_FALSE(fs::replace_file_contents(dir->get(), "taken", "new"));
    // "target" and "linked.json" remain from the link step; a fifth name would be the temporary of
    // the failed replacement.
    EXPECT_EQ(names(), (std::vector<std::string>{"linked.json", "report.json", "taken", "target"}));
}

TEST_F(Scratch, ReadToEndStopsAtItsLimit) {
    std::ofstream(at("f")) << std::string(100, 'a');
    // The limit is inclusive: 100 bytes pass a limit of 100, while 99 gives EFBIG and not the
    // first 99 bytes. Each case opens the file again to start reading at its beginning.
    for (const auto& [limit, fits] : std::vector<std::pair<std::size_t, bool>>{{100, true}, {99, false}}) {
        auto fd = fs::open_following(at("f"), O_RDONLY);
        ASSERT_TRUE(fd);
        auto text = fs::read_to_end(fd->get(), limit);
        EXPECT_EQ(text.has_value(), fits) << limit;
        if (!fits) {
            EXPECT_EQ(text.error().value, EFBIG);
        }
    }
}

}  // namespace

namespace {

TEST_F(Scratch, PositionedWritesTruncationAndWholeFileCopies) {
    auto file = fs::open_following(at("data"), O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(file);
    ASSERT_TRUE(fs::write_all_at(file->get(), "abcdef", 0));
    ASSERT_TRUE(fs::write_all_at(file->get(), "XY", 2));
    EXPECT_EQ(read(at("data")), "abXYef");
    // Cuts "abXYef" to "abX"; the write at offset 3 then lands exactly at the new end and gives
    // "abXZ".
    ASSERT_TRUE(fs::truncate_fd(file->get(), 3));
    ASSERT_TRUE(fs::write_all_at(file->get(), "Z", 3));
    EXPECT_EQ(read(at("data")), "abXZ");

    // The shift binds first: 3145728 | 7 is 3145735 bytes, so the copy ends on an odd remainder.
    // The single 'c' at 1 MiB exposes a chunk that is repeated or put in the wrong place.
    std::string big(3 << 20 | 7, 'b');
    big[1 << 20] = 'c';
    std::ofstream(at("big"), std::ios::binary) << big;
    auto from = fs::open_following(at("big"), O_RDONLY);
    auto to = fs::open_following(at("copy"), O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(fs::copy_file(from->get(), to->get(), big.size()));
    EXPECT_EQ(read(at("copy")), big);

    // asking for more than the source holds fails rather than copying short
    auto short_to = fs::open_following(at("short"), O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(short_to);
    // The source descriptor has already been used for a full copy and is not rewound, so only the
    // error is checked here, not how many bytes reached the new file.
    auto copied = fs::copy_file(from->get(), short_to->get(), big.size() + 1);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().value, EIO);
}

}  // namespace
