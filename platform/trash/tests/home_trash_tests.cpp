/*
 * Runs prepare_home_trash on real folders in temporary homes and compares the disk before and
 * after. The tests cover a folder that is made, one that is already there, and links, files,
 * foreign folders and unreachable homes that must be refused and left alone. State is read with
 * lstat, so a link is seen as itself. The two tests that give a folder to another user skip
 * themselves unless run as root, and one of them races the call against a helper that exchanges
 * two names.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/trash/home_trash.hpp"
#include "test_support/files.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"

namespace platform::trash {
namespace {

namespace stdfs = std::filesystem;

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller goes on
// with a zeroed struct.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Restores the umask a test widened or narrowed.
class ScopedUmask {
public:
    // The umask belongs to the whole process, and umask() returns the old value while setting the
    // new one, which is what the destructor puts back.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(HomeTrash, MadeOnceAsAPrivateFolderWhateverTheUmask) {
    // The mask 0777 turns the 0700 asked of mkdir into 0, so only the later change of mode can
    // give the 0700 expected below.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        test_support::TempDir home("tw-home-trash");
        const std::string trash = home / ".Trash";
        {
            // Ends with this block, so the file written further down is created under the usual
            // umask.
            ScopedUmask umask(mask);
            auto made = prepare_home_trash(home.path());
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(*made, HomeTrash::made);
        }
        const struct stat st = lstat_of(trash);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        // This file must survive the second call, which shows that the folder was not made anew.
        // The trailing slash given there must lead to the same .Trash.
        std::ofstream(trash + "/kept") << "x";
        auto again = prepare_home_trash(home.path() + "/");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, HomeTrash::present);
        EXPECT_TRUE(stdfs::exists(trash + "/kept"));
    }
}

TEST(HomeTrash, AnExistingFolderKeepsItsMode) {
    test_support::TempDir home("tw-home-trash");
    const std::string trash = home / ".Trash";
    ASSERT_EQ(::mkdir(trash.c_str(), 0755), 0);
    // mkdir is subject to the umask: under 077 it would leave 0700, the very mode a new Trash
    // gets, and the test would prove nothing.
    ASSERT_EQ(::chmod(trash.c_str(), 0755), 0);
    auto answer = prepare_home_trash(home.path());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, HomeTrash::present);
    EXPECT_EQ(lstat_of(trash).st_mode & 07777, 0755u);
}

// What is at ~/.Trash is refused and left exactly as it was.
TEST(HomeTrash, RefusesWhatIsNotThisUsersFolder) {
    // `make` puts the object at .Trash; `other` is a path in a second temporary folder where
    // nothing exists yet; `says` is a part of the expected sentence.
    struct Case {
        const char* name;
        void (*make)(const std::string& home, const std::string& other);
        const char* says;
    };
    const Case cases[] = {
        {"link to a folder",
         [](const std::string& home, const std::string& other) {
             stdfs::create_directory(other);
             stdfs::create_directory_symlink(other, home + "/.Trash");
         },
         "is a symbolic link"},
        {"dangling link",
         [](const std::string& home, const std::string& other) { stdfs::create_symlink(other, home + "/.Trash"); },
         "is a symbolic link"},
        {"regular file", [](const std::string& home, const std::string&) { std::ofstream(home + "/.Trash") << "x"; },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir home("tw-home-trash");
        test_support::TempDir elsewhere("tw-home-trash-other");
        const std::string other = elsewhere / "target";
        c.make(home.path(), other);
        // Inode and mode are compared afterwards: a new inode would mean the object was replaced,
        // a new mode that it was changed.
        const struct stat before = lstat_of(home / ".Trash");

        auto answer = prepare_home_trash(home.path());
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find(home / ".Trash"), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find(c.says), std::string::npos) << answer.error();

        const struct stat after = lstat_of(home / ".Trash");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // Nothing was made through the link either.
        if (stdfs::is_directory(other)) EXPECT_TRUE(stdfs::is_empty(other));
        else EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(other)));
    }
}

TEST(HomeTrash, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    test_support::TempDir home("tw-home-trash");
    const std::string trash = home / ".Trash";
    // The mode is already 0700, so the owner is all that can cause the refusal.
    ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
    ASSERT_EQ(::chown(trash.c_str(), 65534, 65534), 0);
    auto answer = prepare_home_trash(home.path());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("belongs to user 65534"), std::string::npos) << answer.error();
    EXPECT_EQ(lstat_of(trash).st_uid, 65534u);
}

// Another user's folder is exchanged with ~/.Trash over and over while it is
// made, round after round: it may be refused, but is never changed.
TEST(HomeTrash, AnotherUsersFolderRenamedIntoPlaceIsNeverChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr int kRounds = 5000;
    test_support::TempDir home("tw-home-trash", test_support::memory_tmp());
    const std::string trash = home / ".Trash", other = home / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    std::ofstream(other + "/kept") << "x";  // never empty, so only our own folder can be removed by name
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    // Holds the folder itself, so the checks in each round reach it under whichever name it has at
    // that moment.
    const test_support::HeldFolder theirs(other);
    int made = 0;
    test_support::NameSwapper swapper(trash, other);
    for (int round = 0; round < kRounds; ++round) {
        const auto answer = prepare_home_trash(home.path());
        struct stat them {};
        ASSERT_EQ(::fstat(theirs.fd(), &them), 0);
        // A mode set on the wrong folder would show here as 0700 instead of 0755.
        ASSERT_EQ(them.st_mode & 07777, 0755u) << "round " << round;
        ASSERT_EQ(them.st_uid, 65534u) << "round " << round;
        if (answer) {
            ++made;
        } else {
            // The exchange can put only the other user's folder in the way, so no other refusal is
            // accepted.
            ASSERT_NE(answer.error().find("belongs to user 65534"), std::string::npos) << answer.error();
        }
        // Ours goes under whichever name it has now; with one name free no
        // exchange happens, and theirs is put back under its own.
        for (long tries = 0; ::rmdir(trash.c_str()) != 0 && ::rmdir(other.c_str()) != 0; ++tries) {
            ASSERT_LT(tries, 10'000'000) << "round " << round;
        }
        // One folder is left now. If it sits at .Trash it goes back to "other", so that the next
        // round starts with .Trash missing.
        if (::access(other.c_str(), F_OK) != 0) {
            ASSERT_EQ(::rename(trash.c_str(), other.c_str()), 0);
        }
    }
    // Without this the test would also pass if each round were refused.
    EXPECT_GT(made, 0) << "some rounds must get through";
}

TEST(HomeTrash, RefusesAHomeItCannotReachWithoutLinks) {
    test_support::TempDir dir("tw-home-trash");
    stdfs::create_directory(dir / "real");
    stdfs::create_directory_symlink(dir / "real", dir / "home");
    // A link to a real folder, a path that is not absolute, and a folder that does not exist.
    for (const std::string& home : {dir / "home", std::string("relative/home"), dir / "missing"}) {
        SCOPED_TRACE(home);
        auto answer = prepare_home_trash(home);
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find(".Trash is not used"), std::string::npos) << answer.error();
    }
    // The refused link led to this folder, so a Trash in it would mean the link was followed.
    EXPECT_FALSE(stdfs::exists(dir / "real/.Trash"));
}

}  // namespace
}  // namespace platform::trash
