/*
 * Checks how a Trash folder is chosen for a source file, how an item's name in it is formed, and
 * when that destination counts as free. The trash_root tests lay out a home and a pretend second
 * volume, with FakeVolume making marked paths appear to be on another device. The expected choice
 * is the home Trash for a source on the same device, otherwise the per-user folder at the volume's
 * root. Unsuitable folders lead to a refusal and are not created or repaired. The remaining tests
 * cover destination checks, random names and error texts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ov_ffi/cleanup.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"
#include "volume.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_ffi;
using ov_ffi::testing::FakeVolume;
using test_support::TempDir;

constexpr std::string_view kUnavailable = "This volume's Trash is unavailable; open it in Finder before cleanup";
constexpr std::string_view kTrashUnsafe = "Same-volume Trash unavailable or unsafe";
constexpr std::string_view kExists =
    "The exact Trash destination already exists. Start a new cleanup review; nothing will be overwritten.";

// O_EXCL makes a leftover file a test failure instead of silently reusing it.
void make_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Per-user Trash folders are named after the numeric owner of the home, so the tests derive the
// name from the folder instead of assuming a user.
std::string uid_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return std::to_string(st.st_uid);
}

// Puts a prefix on refusals so that a refusal text can never be mistaken for a returned path.
std::string answer(const ov_ffi::Outcome<std::string>& r) { return r ? *r : "refused: " + r.error(); }
std::string refused(std::string_view text) { return "refused: " + std::string(text); }

// A home on the test folder's device, and a pretend second volume beside it.
class TrashRoot : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // reachable from an unprivileged child
        fs::create_directories(home_);
        fs::create_directories(volume_ + "/src");
        make_file(source_);
        // Each path is marked separately. An unmarked one keeps the real device of the temporary
        // folder, which it shares with home_.
        for (const std::string& p : {volume_, volume_ + "/src", source_}) fake_.mark(p);
    }
    // <volume>/.Trashes/<uid of home>, made and marked as on the volume.
    std::string per_user_folder() {
        const std::string trashes = volume_ + "/.Trashes";
        fs::create_directories(trashes + "/" + uid_of(home_));
        fake_.mark(trashes);
        fake_.mark(trashes + "/" + uid_of(home_));
        return trashes + "/" + uid_of(home_);
    }

    TempDir dir_;
    FakeVolume fake_;
    std::string home_ = dir_ / "home";
    std::string volume_ = dir_ / "vol";
    std::string source_ = volume_ + "/src/a.txt";
};

TEST_F(TrashRoot, HomeTrashOnTheSourceDeviceReceivesIt) {
    fs::create_directories(home_ + "/.Trash");
    fs::create_directories(home_ + "/docs");
    make_file(home_ + "/docs/a.txt");
    EXPECT_EQ(answer(cleanup::trash_root(home_ + "/docs/a.txt", home_)), home_ + "/.Trash");
}

TEST_F(TrashRoot, PerUserFolderAtTheVolumeRootOnASecondDevice) {
    // A usable home Trash is present, so the choice of the other folder is down to the device
    // alone.
    fs::create_directories(home_ + "/.Trash");  // on the other device: passed over
    const std::string expected = per_user_folder();
    EXPECT_EQ(answer(cleanup::trash_root(source_, home_)), expected);
}

TEST_F(TrashRoot, HomeTrashThatIsALinkIsSkipped) {
    // the home lives on the volume, its .Trash a link to a real folder there
    const std::string home = volume_ + "/home";
    fs::create_directories(volume_ + "/real-trash");
    fs::create_directories(home + "/docs");
    fs::create_directory_symlink(volume_ + "/real-trash", home + "/.Trash");
    make_file(home + "/docs/a.txt");
    // The link and its target are both marked as on the source's device. A device mismatch
    // therefore cannot explain why the home Trash is passed over; being a link does.
    for (const std::string& p : {home, home + "/docs", home + "/docs/a.txt", home + "/.Trash", volume_ + "/real-trash"})
        fake_.mark(p);
    const std::string trashes = volume_ + "/.Trashes";
    fs::create_directories(trashes + "/" + uid_of(home));
    fake_.mark(trashes);
    fake_.mark(trashes + "/" + uid_of(home));
    EXPECT_EQ(answer(cleanup::trash_root(home + "/docs/a.txt", home)), trashes + "/" + uid_of(home));
}

TEST_F(TrashRoot, PerUserFolderThatCannotServeIsRefused) {
    struct Case {
        const char* name;
        std::function<void(TrashRoot&)> arrange;
        std::string_view text;
    };
    const Case cases[] = {
        {"no .Trashes", [](TrashRoot&) {}, kUnavailable},
        {"no per-user folder",
         [](TrashRoot& t) {
             fs::create_directory(t.volume_ + "/.Trashes");
             t.fake_.mark(t.volume_ + "/.Trashes");
         },
         kUnavailable},
        {"a regular file",
         [](TrashRoot& t) {
             fs::create_directory(t.volume_ + "/.Trashes");
             make_file(t.volume_ + "/.Trashes/" + uid_of(t.home_));
             t.fake_.mark(t.volume_ + "/.Trashes");
             t.fake_.mark(t.volume_ + "/.Trashes/" + uid_of(t.home_));
         },
         kTrashUnsafe},
        {"a folder of another device",
         [](TrashRoot& t) {
             // Only .Trashes is marked below. The folder inside keeps the real device, so it looks
             // like something from another device within the volume.
             fs::create_directories(t.volume_ + "/.Trashes/" + uid_of(t.home_));
             t.fake_.mark(t.volume_ + "/.Trashes");
         },
         kTrashUnsafe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks and folders of the previous case are both withdrawn, so each case starts with no
        // .Trashes at all.
        fake_.forget(volume_ + "/.Trashes/" + uid_of(home_));
        fake_.forget(volume_ + "/.Trashes");
        fs::remove_all(volume_ + "/.Trashes");
        c.arrange(*this);
        // Noted after the case is arranged and before the call, so a folder created by trash_root
        // itself would show up as a difference.
        const bool had_trashes = fs::exists(volume_ + "/.Trashes");
        EXPECT_EQ(answer(cleanup::trash_root(source_, home_)), refused(c.text));
        // never created or repaired
        EXPECT_EQ(fs::exists(volume_ + "/.Trashes"), had_trashes);
        EXPECT_FALSE(fs::exists(home_ + "/.Trash"));
    }
}

// A Trash folder of another user, open to all, is theirs to read and to
// empty: refused rather than passed over, whichever Trash it is.
TEST_F(TrashRoot, AFolderOfAnotherUserIsNoTrash) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const auto give_away = [](const std::string& folder) {
        // Open permissions rule out denied access as the reason, leaving ownership as the one
        // thing wrong.
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    };
    fs::create_directories(home_ + "/.Trash");
    fs::create_directories(home_ + "/docs");
    make_file(home_ + "/docs/a.txt");
    give_away(home_ + "/.Trash");
    EXPECT_EQ(answer(cleanup::trash_root(home_ + "/docs/a.txt", home_)), refused(cleanup::kTrashNotOwned));

    // The folder still carries the home owner's number as its name, so the refusal must come from
    // its actual owner and not from its path.
    give_away(per_user_folder());
    EXPECT_EQ(answer(cleanup::trash_root(source_, home_)), refused(cleanup::kTrashNotOwned));
}

TEST_F(TrashRoot, DeniedAccessAsksForFullDiskAccess) {
    per_user_folder();
    // Closes .Trashes to everyone but its owner. The per-user folder inside exists, but the
    // unprivileged child cannot look it up, and that must not be reported as a missing Trash.
    ASSERT_EQ(::chmod((volume_ + "/.Trashes").c_str(), 0700), 0);
    const std::string got =
        test_support::run_unprivileged([&] { return answer(cleanup::trash_root(source_, home_)); });
    EXPECT_EQ(got, refused(cleanup::kTrashAccessDenied));
}

// A real second device where the machine has one: read only, so nothing is
// made at that volume's root.
TEST_F(TrashRoot, RealTmpfsWithoutTrashesIsUnavailable) {
    struct stat shm {
    }, here{};
    // The test needs two devices, so it is skipped when /dev/shm is missing or shares the
    // temporary folder's device.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second device at /dev/shm";
    const TempDir shm_dir("ov-trash-test", "/dev/shm");
    const std::string other = shm_dir.path();
    make_file(other + "/a.txt");
    // The home Trash is usable but on the wrong device, so it must not be taken as a fallback.
    fs::create_directories(home_ + "/.Trash");
    const bool had = fs::exists("/dev/shm/.Trashes");
    const std::string got = answer(cleanup::trash_root(other + "/a.txt", home_));
    // If the machine already has such a folder, the answer depends on its contents and cannot be
    // predicted, so the result is not judged.
    if (had) GTEST_SKIP() << "/dev/shm has a .Trashes of its own";
    EXPECT_EQ(got, refused(kUnavailable));
    EXPECT_FALSE(fs::exists("/dev/shm/.Trashes"));
}

TEST_F(TrashRoot, SourceWithoutParentOrUnreadable) {
    // The parent folder exists here, so the error is about the source itself.
    EXPECT_EQ(answer(cleanup::trash_root(volume_ + "/src/missing", home_)),
              refused("No such file or directory (os error 2)"));
    EXPECT_EQ(answer(cleanup::trash_root("/", home_)), refused("Missing source parent"));
}

class TrashDestination : public ::testing::Test {
protected:
    // Hands over the raw result of the identity read. A successful read means the name is taken,
    // and a failed one counts as free only if it proves absence.
    std::string check(const std::string& path) {
        auto r = cleanup::require_missing_trash_destination(ov_scan::read_identity(path));
        return r ? "free" : r.error();
    }
    TempDir dir_;
};

TEST_F(TrashDestination, OnlyAbsenceIsFree) {
    make_file(dir_ / "file");
    fs::create_directory(dir_ / "folder");
    // The link's target does not exist, but the link itself occupies the name. Following it would
    // wrongly report the destination as free.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // The name has 7 + 64 + 1 + 200 = 272 bytes, above the usual limit of 255 for one name. The
    // lookup fails without proving absence, so the answer is neither free nor taken.
    const std::string too_long = dir_ / ("orvane-" + std::string(64, 'a') + "-" + std::string(200, 'n'));
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {dir_ / "absent", "free"},
        {dir_ / "file", std::string(kExists)},
        {dir_ / "folder", std::string(kExists)},
        {dir_ / "dangling", std::string(kExists)},
        {too_long,
         "Trash could not be verified: File name too long (os error 36). Cleanup requires a verified destination."},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.path), c.expected) << c.path;
}

TEST_F(TrashDestination, DeniedLookupAsksForFullDiskAccess) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directory(dir_ / "closed");
    ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0700), 0);
    // This file does not exist, but the child cannot enter the closed folder to find that out, so
    // the answer must be denied access and not "free".
    const std::string target = dir_ / "closed/orvane-x-a.txt";
    EXPECT_EQ(test_support::run_unprivileged([&] { return check(target); }), cleanup::kTrashAccessDenied);
}

TEST(TrashItemName, EveryEntryDrawsItsOwnEntropy) {
    auto a = cleanup::entropy();
    auto b = cleanup::entropy();
    ASSERT_TRUE(a && b);
    // The 64 characters are lowercase hexadecimal digits, that is 32 bytes of randomness, and can
    // go into a file name as they are.
    for (const std::string& e : {*a, *b}) {
        ASSERT_EQ(e.size(), 64u);
        EXPECT_EQ(e.find_first_not_of("0123456789abcdef"), std::string::npos) << e;
    }
    // two files called "report.pdf" in different folders
    const std::string first = cleanup::trash_item_name(*a, "report.pdf");
    const std::string second = cleanup::trash_item_name(*b, "report.pdf");
    EXPECT_NE(first, second);
    EXPECT_EQ(first, "orvane-" + *a + "-report.pdf");
    // A lone byte E9 is not valid UTF-8. It becomes the replacement character, EF BF BD, so the
    // resulting name is valid text.
    EXPECT_EQ(cleanup::trash_item_name(*a, "caf\xE9.txt"), "orvane-" + *a + "-caf\xEF\xBF\xBD.txt");
}

TEST(CleanupError, OsErrorsAndSafetyRefusalsReadAsSentences) {
    EXPECT_EQ(cleanup::error(ov_scan::Error::os(ENOENT)), "No such file or directory (os error 2)");
    // An error made from a message is passed on unchanged; the "(os error N)" ending belongs to
    // system errors.
    EXPECT_EQ(cleanup::error(ov_scan::Error::make(ov_scan::ErrorKind::InvalidInput, "Missing parent")),
              "Missing parent");
    // Compared with the safety library's own text, so the wording is kept in one place.
    EXPECT_EQ(cleanup::error(ov_core::safety::SafetyError::OwnerActive),
              ov_core::safety::text(ov_core::safety::SafetyError::OwnerActive));
}

}  // namespace
