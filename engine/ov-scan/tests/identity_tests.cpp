/*
 * Opens real paths and reads real file identities through the library, then compares the answers
 * with values the tests take straight from lstat and stat. The fixture builds a small tree with a
 * link to a folder and a link to a file, and most tests ask for paths in that tree, spelled well
 * or badly. What a real disk will not do on demand, such as a swap between check and open or a
 * dataless flag, is injected by a ScopedStatusProvider, whose callback sees each status before the
 * library acts on it. Refusal tests also compare the count of open descriptors before and after,
 * so a descriptor leaked halfway down a path shows up.
 */
#include <ov_scan/identity.hpp>

#include <ov_base/paths.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "support.hpp"

namespace ov_scan {
namespace {

using test::TempDir;
using test::touch;

// Builds the expected identity from lstat, so a link is described itself and its target is not
// looked at. The flags are not filled in here; tests that need them inject them. A failing lstat
// is recorded, but the test goes on.
FileIdentity stat_identity(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.mode = st.st_mode;
    id.links = st.st_nlink;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = st.st_mtim.tv_sec;
    id.nanos = st.st_mtim.tv_nsec;
    id.changed = st.st_ctim.tv_sec;
    id.change_nanos = st.st_ctim.tv_nsec;
    return id;
}

// ASSERT_FALSE leaves only this helper, not the calling test, but that is enough to keep error()
// from being called on a success. The `what` text tells the rows of a table apart in the output.
void expect_refusal(const Result<OpenedPath>& r, ErrorKind kind, const std::string& text, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), kind) << what << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), text) << what;
}

class NoFollowOpening : public ::testing::Test {
protected:
    // Parents must be made before their children. The two links cover different cases: `link`
    // points at a folder and can stand in the middle of a path, while `file-link` points at a file
    // and can only end one.
    void SetUp() override {
        test::make_dir(dir_ / "a");
        test::make_dir(dir_ / "a/b");
        touch(dir_ / "a/b/file");
        ::symlink((dir_ / "a").c_str(), (dir_ / "link").c_str());
        ::symlink((dir_ / "a/b/file").c_str(), (dir_ / "a/b/file-link").c_str());
    }
    TempDir dir_;
};

// These spellings contain no names once separators and dots are dropped. "/" has no folder above
// it, so the chain must be empty, not hold "/" itself.
TEST_F(NoFollowOpening, RootOpensWithAnEmptyChain) {
    for (const char* root : {"/", "//", "/./"}) {
        auto opened = open_absolute_with_parents(root);
        ASSERT_TRUE(opened) << root;
        EXPECT_TRUE(opened->parents.empty());
        EXPECT_EQ(identity_fd(opened->descriptor.get()).value(), stat_identity("/"));
        EXPECT_EQ(read_identity(root).value(), stat_identity("/")) << root;
    }
}

TEST_F(NoFollowOpening, RepeatedSeparatorsAndDotsOpenTheSameFolderWithItsChain) {
    // Folders above the test's own ("/", the temporary folder) are shared with
    // tests running beside this one, so only their object is compared there:
    // their times change whenever another test makes a folder.
    const auto expect_same_folder = [&](const auto& got, const auto& want) {
        // The test's own folder counts as its own here, as nothing else writes in it, so times and
        // link count are compared too.
        if (ov_base::paths::under_or_at(want.path, dir_.path())) {
            EXPECT_EQ(got.identity, want.identity) << want.path;
        } else {
            EXPECT_EQ(got.identity.device, want.identity.device) << want.path;
            EXPECT_EQ(got.identity.inode, want.identity.inode) << want.path;
            EXPECT_EQ(got.identity.mode, want.identity.mode) << want.path;
        }
    };
    // The plain spelling is the reference for the others, and its own chain is checked against
    // lstat at the end of the test.
    auto plain = open_absolute_with_parents(dir_ / "a/b");
    ASSERT_TRUE(plain) << plain.error().text();
    // A doubled separator, a trailing one, a dot in the middle and a dot at the end must all
    // vanish. The chain has to carry the plain paths, not pieces of the spelling that was passed
    // in.
    for (const std::string& spelling : {dir_.path() + "/a//b/", dir_.path() + "//a/./b", dir_.path() + "/a/b/."}) {
        auto opened = open_absolute_with_parents(spelling);
        ASSERT_TRUE(opened) << spelling;
        EXPECT_EQ(identity_fd(opened->descriptor.get()).value(), stat_identity(dir_ / "a/b"));
        // An assertion and not an expectation, since the loop below indexes both chains by the
        // same i.
        ASSERT_EQ(opened->parents.size(), plain->parents.size()) << spelling;
        for (std::size_t i = 0; i < plain->parents.size(); ++i) {
            EXPECT_EQ(opened->parents[i].path, plain->parents[i].path) << spelling;
            expect_same_folder(opened->parents[i], plain->parents[i]);
        }
    }
    // The chain is every folder from "/" down to the last one before the target.
    std::vector<std::string> want{"/"};
    // With a temporary folder /tmp/t the loop gives "/", "/tmp", "/tmp/t" and "/tmp/t/a". The
    // target "b" is not among them: it is the opened descriptor, not a parent. The prefix starts
    // empty so that the first name gives "/tmp" and not "//tmp".
    std::string prefix;
    const std::string target_parent = dir_.path() + "/a";
    for (auto name : ov_base::paths::names(target_parent)) {
        prefix += "/" + std::string(name);
        want.push_back(prefix);
    }
    ASSERT_EQ(plain->parents.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(plain->parents[i].path, want[i]);
        // Wrapping the lstat result in a ScanFile gives it the `path` and `identity` members that
        // the generic lambda reads.
        expect_same_folder(plain->parents[i], ScanFile{want[i], stat_identity(want[i])});
    }
}

TEST_F(NoFollowOpening, RefusalsNameTheirCauseAndLeaveNothingOpen) {
    // Taken after SetUp, so that what the fixture itself holds open is in both counts.
    const int before = test::open_descriptor_count();
    struct Case {
        std::string path;
        ErrorKind kind;
        std::string text;
    };
    // A link is refused alike in the middle of a path and at its end. ".." is refused although
    // a/../a/b would lead to a real folder. The strings with a NUL need explicit lengths, because
    // a plain literal would end at the first NUL; "a/missing/x" is 11 bytes, so 12 takes in the
    // NUL. Its missing folder would give NotFound if the walk began before the NUL check.
    const Case cases[] = {
        {dir_ / "link/b", ErrorKind::PermissionDenied, "Symlink excluded"},
        {dir_ / "link", ErrorKind::PermissionDenied, "Symlink excluded"},
        {dir_ / "a/b/file-link", ErrorKind::PermissionDenied, "Symlink excluded"},
        {dir_ / "a/../a/b", ErrorKind::InvalidInput, "Path must not contain traversal components"},
        {"relative/path", ErrorKind::InvalidInput, "Absolute path required"},
        {"", ErrorKind::InvalidInput, "Absolute path required"},
        {dir_ / "a/b/file/deeper", ErrorKind::NotADirectory, "Not a directory (os error 20)"},
        {dir_ / "a/missing/x", ErrorKind::NotFound, "No such file or directory (os error 2)"},
        // A NUL is refused before anything is opened, wherever it is.
        {dir_ / std::string("a/missing/x\0", 12), ErrorKind::InvalidInput, "NUL in path"},
        {dir_ / std::string("a\0/b", 5), ErrorKind::InvalidInput, "NUL in path"},
    };
    for (const auto& c : cases) expect_refusal(open_absolute_with_parents(c.path), c.kind, c.text, c.path);
    EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST_F(NoFollowOpening, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    const auto victim = stat_identity(dir_ / "a/b");
    // Makes the callback act once. A renamed folder keeps its inode, so a later status of it would
    // otherwise match again and repeat the swap.
    bool swapped = false;
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status& st) {
            // Only the status read by name of the victim triggers the swap; statuses of the
            // folders above it pass through untouched.
            if (call != platform::fs::testing::StatusCall::at || swapped || st.inode != victim.inode) return;
            swapped = true;  // between the status read and the open
            // The new link leads to the very folder that was checked. Following it would therefore
            // give the right inode, and comparing identities afterwards could not tell; the open
            // has to fail on the link itself.
            ASSERT_EQ(std::rename((dir_ / "a/b").c_str(), (dir_ / "a/moved").c_str()), 0);
            ASSERT_EQ(::symlink((dir_ / "a/moved").c_str(), (dir_ / "a/b").c_str()), 0);
        });
    const int before = test::open_descriptor_count();
    auto opened = open_absolute_with_parents(dir_ / "a/b");
    // Without this the test could pass for another reason, with the callback never having run.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(opened);
    // The status had shown a plain folder, so the refusal must come from the system call that
    // opens it.
    EXPECT_TRUE(opened.error().is_os()) << opened.error().text();
    EXPECT_EQ(test::open_descriptor_count(), before);
}

TEST_F(NoFollowOpening, DatalessFoldersAreRefusedBeforeLinks) {
    const auto folder = stat_identity(dir_ / "a");
    const auto link = stat_identity(dir_ / "link");
    // The flag is added by inode to whatever status is read, so the real files stay as they are.
    platform::fs::testing::ScopedStatusProvider provider([&](auto, platform::fs::Status& st) {
        if (st.inode == folder.inode || st.inode == link.inode) st.flags |= kDatalessFlag;
    });
    const std::string icloud = "Stored in iCloud; dataless content must not be opened";
    expect_refusal(open_absolute_with_parents(dir_ / "a/b"), ErrorKind::PermissionDenied, icloud, "dataless folder");
    // `link` is now both a link and dataless. Getting the iCloud text and not "Symlink excluded"
    // proves which check comes first.
    expect_refusal(open_absolute_with_parents(dir_ / "link/b"), ErrorKind::PermissionDenied, icloud, "dataless link");
    // A dataless last component is described, not refused.
    auto id = read_identity(dir_ / "a");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->dataless());
}

TEST_F(NoFollowOpening, ReadIdentityDescribesAFinalLinkItself) {
    auto id = read_identity(dir_ / "a/b/file-link");
    ASSERT_TRUE(id) << id.error().text();
    // S_IFMT masks out the permission bits and leaves the file type.
    EXPECT_EQ(id->mode & S_IFMT, static_cast<std::uint32_t>(S_IFLNK));
    EXPECT_EQ(*id, stat_identity(dir_ / "a/b/file-link"));
    // A trailing separator after a regular file is dropped. Given to lstat as it stands, that path
    // would fail with ENOTDIR.
    EXPECT_EQ(read_identity(dir_ / "a//b/file/").value(), stat_identity(dir_ / "a/b/file"));

    struct Case {
        std::string path;
        std::string text;
    };
    // The texts differ from those of open_absolute_with_parents: an empty path is "Missing parent"
    // here but "Absolute path required" there, and a final ".." is "Missing name". Each row is
    // also put to allocated_bytes, which must refuse with the same text.
    const Case cases[] = {
        {"", "Missing parent"},
        {dir_ / "a/..", "Missing name"},
        {"relative", "Absolute path required"},
        {"rel/ative", "Absolute path required"},
        {dir_ / "link/b", "Symlink excluded"},
    };
    for (const auto& c : cases) {
        auto r = read_identity(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.text) << c.path;
        auto a = allocated_bytes(c.path);
        ASSERT_FALSE(a) << c.path;
        EXPECT_EQ(a.error().text(), c.text) << c.path;
    }
    // "/" has an identity, as an earlier test shows, but no allocated size: it has no parent.
    auto root_size = allocated_bytes("/");
    ASSERT_FALSE(root_size);
    EXPECT_EQ(root_size.error().text(), "Missing parent");
}

TEST_F(NoFollowOpening, NamesWithANulByteAreRefused) {
    auto base = open_absolute_with_parents(dir_.path());
    ASSERT_TRUE(base);
    // The length keeps the bytes after the NUL. Cut at the NUL, the name would be "a", which
    // exists in this folder, so a missing check would describe the wrong file.
    const std::string name("a\0b", 3);
    // Borrowed from `base`, which must stay alive for the calls below.
    const int fd = base->descriptor.get();
    EXPECT_EQ(identity_at(fd, name).error().text(), "NUL in path");
    EXPECT_EQ(allocated_at(fd, name).error().text(), "NUL in path");
    EXPECT_EQ(openat(fd, name).error().text(), "NUL in path");
    EXPECT_EQ(openat(fd, name).error().kind(), ErrorKind::InvalidInput);
}

// One walk over paths in an order that goes down, beside, back up, through
// a link, into a file and to what is missing: each answer is read_identity's.
TEST_F(NoFollowOpening, AWalkAnswersAsReadIdentityForEveryPathInTurn) {
    test::make_dir(dir_ / "a/c");
    const std::string d = dir_.path();
    // The order matters, since one walk answers them in turn. Going from a/b/file to a/c means
    // leaving a folder, and the failing paths are followed by good ones, so state left behind by a
    // refusal would spoil a later answer.
    const std::vector<std::string> order{
        "/",
        d,
        d + "/a",
        d + "/a/b",
        d + "/a/b/file",
        d + "/a/c",
        d + "/a/b/file-link",
        d + "/link",
        d + "/link/b",
        d + "/a/b/file/x",
        d + "/a/none/x",
        d + "/a/b",
        d + "//a/./b/",
        d + "/a/../a/b",
        "relative/a",
        "",
        d + "/a/b/file",
        "/",
    };
    // Shared by the whole loop on purpose; a new walk for each path would not test what is carried
    // from one read to the next.
    IdentityWalk walk;
    for (const std::string& path : order) {
        const auto walked = walk.read(path);
        const auto direct = read_identity(path);
        ASSERT_EQ(walked.has_value(), direct.has_value()) << path;
        if (direct)
            EXPECT_EQ(*walked, *direct) << path;
        else
            EXPECT_EQ(walked.error().text(), direct.error().text()) << path;
    }
}

TEST(AllocatedBytes, CountsBlocksWithoutWrapping) {
    TempDir dir;
    touch(dir / "empty");
    {
        FILE* f = std::fopen((dir / "data").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string block(20000, 'x');
        std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(allocated_bytes(dir / "empty").value(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system. With
    // 4096-byte blocks, 20000 bytes can take five of them, 40 units or 20480 bytes, so the
    // expected value comes from stat and not from the file's length.
    EXPECT_EQ(allocated_bytes(dir / "data").value(), static_cast<std::uint64_t>(st.st_blocks) * 512);

    EXPECT_EQ(allocated_from_blocks(0), 0u);
    // 2^55 blocks of 512 bytes are 2^64 bytes, one more than 64 bits hold. The largest count that
    // fits is 2^55 - 1, giving 2^64 - 512; from 2^55 on the result stays at UINT64_MAX.
    EXPECT_EQ(allocated_from_blocks((std::uint64_t{1} << 55) - 1), ((std::uint64_t{1} << 55) - 1) * 512);
    EXPECT_EQ(allocated_from_blocks(std::uint64_t{1} << 55), UINT64_MAX);
    EXPECT_EQ(allocated_from_blocks(UINT64_MAX), UINT64_MAX);
}

// The values differ from one another, so two fields swapped in the copy would show. The largest
// device number would expose a narrowing, and the negative time a change to an unsigned type.
TEST(IdentityFromStatus, CarriesEveryFieldAndTheFlags) {
    platform::fs::Status st;
    st.device = UINT64_MAX;
    st.inode = 2;
    st.mode = 040755;
    st.links = 3;
    st.size = 4;
    st.modified = -5;
    st.modified_nanos = 6;
    st.changed = 7;
    st.changed_nanos = 8;
    st.flags = kDatalessFlag;
    const FileIdentity id = identity_from_status(st);
    EXPECT_EQ(id, (FileIdentity{UINT64_MAX, 2, 040755, 3, 4, -5, 6, 7, 8, kDatalessFlag}));
}

TEST(Unprivileged, AFolderThatMayNotBeEnteredIsAPermissionError) {
    TempDir dir;
    // The unprivileged user has to pass through the temporary folder. Otherwise even "open" would
    // be denied and the refusals would prove nothing.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // `inner` itself allows entry, so a refusal can only come from the locked folder above it.
    test::make_dir(dir / "locked", 0700);
    test::make_dir(dir / "locked/inner", 0755);
    test::make_dir(dir / "open", 0755);
    // Results come back as a string and are asserted outside; an empty one means that each step
    // went as expected. The return type is spelled out because the branches return both literals
    // and strings.
    const std::string report = test_support::run_unprivileged([&]() -> std::string {
        auto locked = open_absolute_with_parents(dir / "locked/inner");
        if (locked) return "opened a folder below one it may not enter";
        if (locked.error().kind() != ErrorKind::PermissionDenied) return "wrong kind: " + locked.error().text();
        if (locked.error().text() != "Permission denied (os error 13)") return "wrong text: " + locked.error().text();
        auto id = read_identity(dir / "locked/inner");
        if (id || id.error().os_code() != EACCES) return "identity below a locked folder was read";
        // Describing a folder needs search permission on its parent, not on the folder itself, so
        // this must work.
        if (!read_identity(dir / "locked")) return "the locked folder itself could not be described";
        if (!open_absolute_with_parents(dir / "open")) return "an open folder could not be opened";
        return "";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace ov_scan
