#include <platform/fs/fs.hpp>
#include <platform/fs/testing.hpp>

#include "ov_base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = platform::fs;
namespace stdfs = std::filesystem;

namespace {

using test_support::TempDir;
using test_support::touch;

// Both ways of opening without links must refuse the same paths.
class NoFollowOpen : public ::testing::TestWithParam<bool> {
protected:
    // The fallback is switched on before the test body makes its first call. Every link planted
    // here points at something that exists, so a refusal comes from the link and not from a
    // missing target.
    void SetUp() override {
        if (GetParam()) fallback_.emplace();
        stdfs::create_directories(dir_ / "a/b");
        touch(dir_ / "a/b/file");
        stdfs::create_directory_symlink(dir_ / "a", dir_ / "link-to-a");
        stdfs::create_directory_symlink(dir_ / "a/b", dir_ / "a/link-to-b");
        stdfs::create_symlink(dir_ / "a/b/file", dir_ / "a/b/link-to-file");
    }
    TempDir dir_;
    // Filled only when the parameter is true. As a member of the fixture it lasts for the whole
    // test body, so each open in that run takes the fallback.
    std::optional<fs::testing::ScopedNoOpenat2> fallback_;
};

TEST_P(NoFollowOpen, RefusesALinkInAnyComponent) {
    struct Case {
        const char* relative;
        int flags;
    };
    // O_PATH has a case of its own because on Linux O_PATH with O_NOFOLLOW opens a final link
    // itself instead of failing, so that refusal needs a separate check.
    const Case cases[] = {
        {"link-to-a/b/file", O_RDONLY},  // first component
        {"a/link-to-b/file", O_RDONLY},  // middle component
        {"a/b/link-to-file", O_RDONLY},  // last component
        {"a/b/link-to-file", O_PATH},    // last component, O_PATH
        {"link-to-a", O_RDONLY | O_DIRECTORY},
    };
    for (const auto& c : cases) {
        auto opened = fs::open_no_follow(AT_FDCWD, dir_ / c.relative, c.flags);
        ASSERT_FALSE(opened) << c.relative;
        // Two codes are accepted because the two ways of opening may report a link differently:
        // openat2 told to resolve no links gives ELOOP, while openat with O_DIRECTORY and
        // O_NOFOLLOW gives ENOTDIR.
        EXPECT_TRUE(opened.error().value == ELOOP || opened.error().value == ENOTDIR)
            << c.relative << ": " << ov_base::os_error_description(opened.error().value);
    }
}

TEST_P(NoFollowOpen, OpensPlainPathsAbsoluteAndRelative) {
    // Doubled slashes and "." are not links and must pass. The opens below add a trailing slash on
    // a folder, a name relative to a held descriptor, and "/", which has no component to walk.
    auto file = fs::open_no_follow(AT_FDCWD, dir_ / "a//b/./file", O_RDONLY);
    ASSERT_TRUE(file) << ov_base::os_error_description(file.error().value);
    auto dir = fs::open_no_follow(AT_FDCWD, dir_.path() + "/a/b/", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    auto rel = fs::open_no_follow(dir->get(), "file", O_RDONLY);
    ASSERT_TRUE(rel);
    auto root = fs::open_no_follow(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);

    auto a = fs::status_fd(file->get());
    auto b = fs::status_fd(rel->get());
    ASSERT_TRUE(a && b);
    // Equal inodes show that the untidy absolute path and the single relative name reached the
    // same file.
    EXPECT_EQ(a->inode, b->inode);

    // The trailing slash demands a folder, so a plain file in that place is ENOTDIR, even though
    // it opens without the slash.
    auto not_dir = fs::open_no_follow(AT_FDCWD, dir_ / "a/b/file/", O_RDONLY);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().value, ENOTDIR);
    auto missing = fs::open_no_follow(AT_FDCWD, dir_ / "a/nothing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value, ENOENT);
}

TEST_P(NoFollowOpen, StatusBeneathRefusesLinks) {
    auto base = fs::open_no_follow(AT_FDCWD, dir_.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    EXPECT_TRUE(fs::status_beneath(base->get(), "a/b/file"));
    // A link in first, middle or last place must give exactly ELOOP here; ENOTDIR, which the open
    // test above also allows, would fail.
    for (const char* rel : {"link-to-a/b/file", "a/link-to-b/file", "a/b/link-to-file"}) {
        auto st = fs::status_beneath(base->get(), rel);
        ASSERT_FALSE(st) << rel;
        EXPECT_EQ(st.error().value, ELOOP) << rel;
    }
}

// A single name below a held folder takes one status read; it answers as the
// walk down a longer path does, a link refused and never followed.
TEST_P(NoFollowOpen, StatusBeneathOneNameAnswersAsThePathWalkDoes) {
    auto folder = fs::open_no_follow(AT_FDCWD, dir_ / "a/b", O_RDONLY | O_DIRECTORY);
    auto base = fs::open_no_follow(AT_FDCWD, dir_.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder && base);
    auto by_name = fs::status_beneath(folder->get(), "file");
    auto by_path = fs::status_beneath(base->get(), "a/b/file");
    ASSERT_TRUE(by_name && by_path);
    EXPECT_EQ(by_name->inode, by_path->inode);
    // The empty name must give ENOENT, as an empty path does in the kernel, and not the status of
    // the folder itself.
    struct Case {
        const char* name;
        int error;
    } cases[] = {{"link-to-file", ELOOP}, {"missing", ENOENT}, {"", ENOENT}};
    for (const auto& c : cases) {
        auto st = fs::status_beneath(folder->get(), std::string(c.name));
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(st.error().value, c.error) << c.name;
    }
    // The explicit length of 6 keeps the NUL and the 'x'. Cut at the NUL, the name would be
    // "file", which exists, and the call would wrongly succeed; EINVAL shows that the whole string
    // is checked.
    std::string with_nul("file\0x", 6);
    ASSERT_FALSE(fs::status_beneath(folder->get(), with_nul));
    EXPECT_EQ(fs::status_beneath(folder->get(), with_nul).error().value, EINVAL);
}

// Runs each test of the suite with false and then true; the generated suffix tells which way of
// opening a failure belongs to.
INSTANTIATE_TEST_SUITE_P(Openat2AndComponentWalk, NoFollowOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST(Status, MatchesTheSystemAndDoesNotFollowLinks) {
    TempDir dir;
    touch(dir / "file");
    // Sets the size without writing any data, so the byte size and the block count are unrelated
    // numbers and a mix-up between the two fields would show.
    ASSERT_EQ(::truncate((dir / "file").c_str(), 12345), 0);
    stdfs::create_symlink(dir / "file", dir / "link");
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);

    struct stat expected {};
    ASSERT_EQ(::fstatat(base->get(), "file", &expected, AT_SYMLINK_NOFOLLOW), 0);
    auto st = fs::status_at(base->get(), "file");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->device, static_cast<std::uint64_t>(expected.st_dev));
    // The device has to be one number encoded as makedev does it. A source that reports major and
    // minor separately, as statx does, must have them joined in this way.
    EXPECT_EQ(st->device, makedev(major(expected.st_dev), minor(expected.st_dev)));
    EXPECT_EQ(st->inode, expected.st_ino);
    EXPECT_EQ(st->mode, expected.st_mode);
    EXPECT_EQ(st->links, expected.st_nlink);
    EXPECT_EQ(st->size, 12345u);
    EXPECT_EQ(st->modified, expected.st_mtim.tv_sec);
    EXPECT_EQ(st->modified_nanos, static_cast<std::uint32_t>(expected.st_mtim.tv_nsec));
    EXPECT_EQ(st->changed, expected.st_ctim.tv_sec);
    EXPECT_EQ(st->changed_nanos, static_cast<std::uint32_t>(expected.st_ctim.tv_nsec));
    EXPECT_EQ(st->blocks, static_cast<std::uint64_t>(expected.st_blocks));
    // Zero while no provider is in place; the next test shows a provider filling this field.
    EXPECT_EQ(st->flags, 0u);

    auto link = fs::status_at(base->get(), "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->mode));

    auto missing = fs::status_at(base->get(), "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value, ENOENT);
}

TEST(Status, ProviderSeesEveryStatusAndCanSetFlags) {
    TempDir dir;
    touch(dir / "file");
    std::vector<fs::testing::StatusCall> calls;
    // The callback gets the status by reference before the caller does, so what it writes into
    // flags is what each call returns.
    fs::testing::ScopedStatusProvider provider([&](fs::testing::StatusCall call, fs::Status& st) {
        calls.push_back(call);
        st.flags = 0x40000000u;
    });
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    EXPECT_EQ(fs::status_fd(base->get())->flags, 0x40000000u);
    EXPECT_EQ(fs::status_at(base->get(), "file")->flags, 0x40000000u);
    EXPECT_EQ(fs::status_beneath(base->get(), "file")->flags, 0x40000000u);
    using C = fs::testing::StatusCall;
    // Exactly three entries, in call order: opening the base while the provider was active added
    // none.
    EXPECT_EQ(calls, (std::vector<C>{C::fd, C::at, C::beneath}));
}

TEST(OpenDirectoryAt, RefusesLinksAndFiles) {
    TempDir dir;
    stdfs::create_directory(dir / "sub");
    touch(dir / "file");
    stdfs::create_directory_symlink(dir / "sub", dir / "link");
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    auto sub = fs::open_directory_at(base->get(), "sub");
    ASSERT_TRUE(sub);
    // Close-on-exec keeps the descriptor from leaking into a program started later by exec.
    EXPECT_NE(::fcntl(sub->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(fs::open_directory_at(base->get(), "link"));
    auto file = fs::open_directory_at(base->get(), "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().value, ENOTDIR);
}

TEST(Status, FollowedAndCanonicalFormsResolveLinks) {
    TempDir dir;
    std::ofstream(dir / "file") << "12345";
    stdfs::create_directory(dir / "sub");
    // This link holds an absolute path and the next one a bare name that does not exist, giving
    // one link that resolves and one that ends in ENOENT.
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "sub/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);

    auto followed = fs::status_followed(dir / "sub/link");
    ASSERT_TRUE(followed);
    EXPECT_TRUE(S_ISREG(followed->mode));
    // Five is the length of the target's text; the link's own size would be the length of the path
    // it holds.
    EXPECT_EQ(followed->size, 5u);
    EXPECT_EQ(fs::status_followed(dir / "dangling").error().value, ENOENT);

    // The temporary folder's path may itself contain links, so the expected value is made
    // canonical as well.
    const std::string real = stdfs::canonical(dir / "file");
    const std::string via[] = {dir / "sub/link", dir / "sub/../file", dir / "./sub/link"};
    for (const auto& path : via) EXPECT_EQ(fs::canonical_path(path).value(), real) << path;
    EXPECT_EQ(fs::canonical_path(dir / "dangling").error().value, ENOENT);
    // Cut at the NUL this would be "/tmp", a folder that normally exists. EINVAL shows that the
    // string is refused and not shortened.
    EXPECT_EQ(fs::canonical_path(std::string("/tmp\0x", 6)).error().value, EINVAL);
    EXPECT_EQ(fs::status_followed(std::string("/tmp\0x", 6)).error().value, EINVAL);
}

TEST(ReadUpTo, StopsAtTheEndOrWhenTheBufferIsFull) {
    TempDir dir;
    std::ofstream(dir / "file") << "abcdefgh";
    // For an eight-byte file, 3 fills the buffer early, 8 fits exactly and 20 stops at the end
    // with a count of 8. A size of 0 succeeds with nothing read.
    const std::pair<std::size_t, std::string> cases[] = {{0, ""}, {3, "abc"}, {8, "abcdefgh"}, {20, "abcdefgh"}};
    for (const auto& [size, expected] : cases) {
        // Reading moves the descriptor's position, so each size starts with a new one.
        auto fd = fs::open_no_follow(AT_FDCWD, dir / "file", O_RDONLY);
        ASSERT_TRUE(fd);
        std::string buffer(size, '\0');
        auto n = fs::read_up_to(fd->get(), buffer);
        ASSERT_TRUE(n) << size;
        buffer.resize(*n);
        EXPECT_EQ(buffer, expected) << size;
    }
    auto folder = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    char byte;
    EXPECT_EQ(fs::read_up_to(folder->get(), std::span(&byte, 1)).error().value, EISDIR);
}

TEST(MakeDirectoryAt, CreatesOnceAndNeverThroughALink) {
    TempDir dir;
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    ASSERT_TRUE(fs::make_directory_at(base->get(), "made", 0700));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Holds under any process mask, because a mask can only take bits away from the requested
    // 0700.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    ASSERT_EQ(::symlink((dir / "made").c_str(), (dir / "link").c_str()), 0);
    // The link leads to an existing folder, yet its name still counts as taken. The last case
    // shows that missing parents are not created.
    const std::pair<const char*, int> refused[] = {{"made", EEXIST}, {"link", EEXIST}, {"missing/below", ENOENT}};
    for (const auto& [name, code] : refused) {
        auto r = fs::make_directory_at(base->get(), name, 0700);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().value, code) << name;
    }
    // Cut at the NUL, the name would be "a" and a folder of that name would appear; the check on
    // "a" below rules that out.
    auto nul = fs::make_directory_at(base->get(), std::string("a\0b", 3), 0700);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().value, EINVAL);
    EXPECT_FALSE(stdfs::exists(dir / "a"));
}

TEST(RenameNoReplace, NeverOverwrites) {
    TempDir dir;
    touch(dir / "from");
    touch(dir / "taken");
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    auto refused = fs::rename_no_replace(base->get(), "from", base->get(), "taken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, EEXIST);
    EXPECT_TRUE(stdfs::exists(dir / "from"));
    // The same source now moves to a free name, so the earlier refusal was due to the taken name
    // alone.
    ASSERT_TRUE(fs::rename_no_replace(base->get(), "from", base->get(), "fresh"));
    EXPECT_FALSE(stdfs::exists(dir / "from"));
    EXPECT_TRUE(stdfs::exists(dir / "fresh"));
}

// --- directory records ---------------------------------------------------

std::vector<std::byte> record(std::uint16_t reclen, std::string_view name_bytes) {
    std::vector<std::byte> out(reclen, std::byte{0});
    std::memcpy(out.data() + 16, &reclen, sizeof reclen);
    std::memcpy(out.data() + 19, name_bytes.data(), std::min<std::size_t>(name_bytes.size(), reclen - 19));
    return out;
}

// Adds no padding, so the second record starts at the first one's length, for example at byte 24.
std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DirectoryRecords, RealBatchDecodesToTheFolderNames) {
    TempDir dir;
    // The decoder passes on "." and ".." like other entries, so they are expected too.
    std::set<std::string> want = {".", ".."};
    for (int i = 0; i < 300; ++i) {
        // Between 0 and 39 extra letters give names, and so records, of many different lengths.
        std::string name = "entry-" + std::to_string(i) + std::string(i % 40, 'x');
        touch(dir / name);
        want.insert(name);
    }
    auto base = fs::open_no_follow(AT_FDCWD, dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    std::vector<std::byte> buffer(65536);
    std::vector<std::string> names;
    // A count of zero marks the end of the folder. The decoder appends to names, so they build up
    // over however many batches the kernel returns.
    for (;;) {
        auto n = fs::read_directory_records(base->get(), buffer);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        ASSERT_TRUE(fs::decode_directory_records(std::span(buffer).first(*n), names));
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
}

TEST(DirectoryRecords, MalformedRecordsAreRefused) {
    // names_before is how many names the decoder has already appended when it meets the bad
    // record. It returns false but leaves those in place, so a caller must not take a filled list
    // for success.
    struct Case {
        const char* what;
        std::vector<std::byte> batch;
        std::size_t names_before;
    };
    std::vector<std::byte> good = record(24, "ok");
    // Twelve bytes end before the length field at byte 16.
    std::vector<std::byte> truncated_header(good.begin(), good.begin() + 12);
    std::vector<std::byte> short_tail = concat({good, std::vector<std::byte>(8)});
    // A length of 21 is not a multiple of eight. "abcdefgh" is cut to "abcde", which fills all
    // five name bytes of a 24-byte record and leaves no NUL. The eight bytes after a good record
    // cannot hold even the 19 bytes that come before a name.
    const Case cases[] = {
        {"zero length", record(24, "a"), 0},
        {"header cut short", truncated_header, 0},
        {"length past the batch", concat({good, record(32, "late")}), 1},
        {"unaligned length", record(21, "a"), 0},
        {"name without NUL", record(24, "abcdefgh"), 0},
        {"empty name", record(24, ""), 0},
        {"slash in name", record(24, "a/b"), 0},
        {"trailing bytes too short for a record", short_tail, 1},
    };
    // Copied by value because two cases are patched here: record() cannot build them, as it uses
    // the length both for the field and for the real size.
    for (auto c : cases) {
        // A record of length zero would never move the decoder forward, so it has to be refused.
        if (std::string_view(c.what) == "zero length") std::memset(c.batch.data() + 16, 0, 2);
        if (std::string_view(c.what) == "length past the batch") {
            std::uint16_t big = 40;  // the second record claims more than is there
            // The second record starts at byte 24, so its length field is at byte 40. It now
            // claims 40 bytes where only 32 remain.
            std::memcpy(c.batch.data() + 24 + 16, &big, 2);
        }
        std::vector<std::string> names;
        EXPECT_FALSE(fs::decode_directory_records(c.batch, names)) << c.what;
        EXPECT_EQ(names.size(), c.names_before) << c.what;
    }
    std::vector<std::string> names;
    EXPECT_TRUE(fs::decode_directory_records(concat({good, record(32, "second")}), names));
    EXPECT_EQ(names, (std::vector<std::string>{"ok", "second"}));
    names.clear();
    // An empty batch is valid and yields no names.
    EXPECT_TRUE(fs::decode_directory_records({}, names));
    EXPECT_TRUE(names.empty());
}

TEST(DirectoryRecords, FuzzedBatchesNeverCrash) {
    // The fixed seed makes every run produce the same batches, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    std::vector<std::byte> valid = concat({record(24, "one"), record(32, "second-name"), record(24, "x")});
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::byte> batch;
        // Even rounds damage an almost valid batch: one to four of its 80 bytes are overwritten,
        // then it is resized to between 0 and 87 bytes, cut short or grown with zeros. Odd rounds
        // use up to 199 random bytes. The first kind gets past the early length checks more often.
        if (round % 2 == 0) {
            batch = valid;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips; ++k) batch[rng() % batch.size()] = static_cast<std::byte>(rng());
            batch.resize(rng() % (batch.size() + 8));
        } else {
            batch.resize(rng() % 200);
            for (auto& b : batch) b = static_cast<std::byte>(rng());
        }
        // Exact-size heap copy so a read past the end shows under the sanitizer.
        auto exact = std::make_unique<std::byte[]>(batch.size());
        // An empty vector may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!batch.empty()) std::memcpy(exact.get(), batch.data(), batch.size());
        std::vector<std::string> names;
        // Either answer is acceptable. What must hold is that each name handed out, even before a
        // refusal, is non-empty and has no slash or NUL.
        bool ok = fs::decode_directory_records(std::span(exact.get(), batch.size()), names);
        for (const auto& name : names) {
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find('/'), std::string::npos);
            EXPECT_EQ(name.find('\0'), std::string::npos);
        }
        (void)ok;
    }
}

}  // namespace

TEST(ReadAt, ReadsUpToTheBufferFromTheOffset) {
    TempDir dir;
    {
        int fd = ::open((dir / "f").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        ::close(fd);
    }
    auto fd = fs::open_no_follow(AT_FDCWD, dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.has_value());
    char buffer[4];
    struct Case {
        std::uint64_t offset;
        std::string expected;
    };
    // With ten bytes and a buffer of four, offset 8 gives the two bytes "89". Offsets at or past
    // the end succeed with a count of zero. One descriptor serves all cases because each read
    // names its own offset.
    for (const Case& c : {Case{0, "0123"}, Case{8, "89"}, Case{10, ""}, Case{50, ""}}) {
        SCOPED_TRACE(c.offset);
        auto n = fs::read_at(fd->get(), buffer, c.offset);
        ASSERT_TRUE(n.has_value());
        // The buffer has no terminator and still holds bytes from the previous case, so only the
        // first *n count.
        EXPECT_EQ(std::string(buffer, *n), c.expected);
    }
    EXPECT_EQ(fs::read_at(-1, buffer).error().value, EBADF);
}

TEST(UnlinkAndReadLink, WorkOnTheLinkItself) {
    TempDir dir;
    touch(dir / "target");
    // Long enough to outgrow a small fixed buffer. readlink cuts text that does not fit without
    // reporting an error, so the whole text has to come back.
    const std::string long_text(700, 'x');
    stdfs::create_symlink(dir / "target", dir / "link");
    stdfs::create_symlink(long_text, dir / "long");
    auto folder = fs::open_directory_at(AT_FDCWD, dir.path());
    ASSERT_TRUE(folder.has_value());

    EXPECT_EQ(fs::read_link_at(folder->get(), "link").value(), dir / "target");
    EXPECT_EQ(fs::read_link_at(folder->get(), "long").value(), long_text);
    // The entry exists but is not a link, which is EINVAL; a missing name is ENOENT.
    EXPECT_EQ(fs::read_link_at(folder->get(), "target").error().value, EINVAL);
    EXPECT_EQ(fs::read_link_at(folder->get(), "missing").error().value, ENOENT);

    ASSERT_TRUE(fs::unlink_at(folder->get(), "link").has_value());
    EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
    EXPECT_TRUE(stdfs::exists(dir / "target"));
    EXPECT_EQ(fs::unlink_at(folder->get(), "link").error().value, ENOENT);
    stdfs::create_directory(dir / "sub");
    // On Linux, unlinking a folder gives EISDIR; unlink_at passes that on and does not remove the
    // folder.
    EXPECT_EQ(fs::unlink_at(folder->get(), "sub").error().value, EISDIR);
}

TEST(StatusFollowing, FollowsAFinalLinkThatStatusAtDescribes) {
    TempDir dir;
    touch(dir / "target");
    stdfs::create_symlink(dir / "target", dir / "link");
    stdfs::create_symlink(dir / "missing", dir / "dangling");
    // The path is absolute, so AT_FDCWD plays no part in finding it.
    const auto followed = fs::status_following(AT_FDCWD, dir / "link");
    ASSERT_TRUE(followed.has_value());
    EXPECT_TRUE(S_ISREG(followed->mode));
    // Following the link must land on the target's inode, while status_at on the same link,
    // checked next, describes the link itself.
    EXPECT_EQ(followed->inode, fs::status_at(AT_FDCWD, dir / "target")->inode);
    EXPECT_TRUE(S_ISLNK(fs::status_at(AT_FDCWD, dir / "link")->mode));
    EXPECT_EQ(fs::status_following(AT_FDCWD, dir / "dangling").error().value, ENOENT);
}

TEST(AccessAt, AnswersForTheEffectiveUser) {
    TempDir dir;
    touch(dir / "plain");
    touch(dir / "program");
    ::chmod((dir / "program").c_str(), 0755);
    EXPECT_TRUE(fs::access_at(AT_FDCWD, dir / "program", X_OK).has_value());
    EXPECT_TRUE(fs::access_at(AT_FDCWD, dir / "plain", R_OK).has_value());
    // Even root may not execute a file without an execute bit.
    EXPECT_EQ(fs::access_at(AT_FDCWD, dir / "plain", X_OK).error().value, EACCES);
    EXPECT_EQ(fs::access_at(AT_FDCWD, dir / "none", R_OK).error().value, ENOENT);
    // Cut at the NUL this would be "a", which does not exist and would give ENOENT, so EINVAL
    // shows that the NUL is noticed first.
    EXPECT_EQ(fs::access_at(AT_FDCWD, std::string("a\0b", 3), R_OK).error().value, EINVAL);
}

TEST(RealPath, ResolvesLinksAndDots) {
    TempDir dir;
    stdfs::create_directories(dir / "a/b");
    touch(dir / "a/b/file");
    stdfs::create_directory_symlink(dir / "a", dir / "to-a");
    stdfs::create_symlink("b/file", dir / "a/rel");
    const std::string real = stdfs::canonical(dir.path()).string();
    // Step by step: "to-a" leads to a, "." stays, "b" and ".." go down and back up to a, and "rel"
    // holds "b/file", which is read from the folder the link lies in. The result is a/b/file.
    EXPECT_EQ(fs::canonical_path(dir / "to-a/./b/../rel").value(), real + "/a/b/file");
    EXPECT_EQ(fs::canonical_path(dir / "to-a/none").error().value, ENOENT);
}

TEST(VolumeSpace, MatchesStatvfsAndDoesNotFollowALink) {
    TempDir dir;
    stdfs::create_symlink("/proc", dir / "to-proc");
    const auto space = fs::volume_space(AT_FDCWD, dir.path());
    ASSERT_TRUE(space.has_value());
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &sv), 0);
    // statvfs counts blocks in units of f_frsize, which may differ from f_bsize, so the total has
    // to be built from the former.
    EXPECT_EQ(space->total_bytes, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
    EXPECT_GT(space->total_bytes, 0u);
    // Free space can change between two calls, so it is only bounded; the total is compared
    // exactly.
    EXPECT_LE(space->available_bytes, space->total_bytes);
    // The link lies on this volume; what it points to (proc, 0 bytes) does not count.
    const auto link = fs::volume_space(AT_FDCWD, dir / "to-proc");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->total_bytes, space->total_bytes);
    EXPECT_EQ(fs::volume_space(AT_FDCWD, dir / "none").error().value, ENOENT);
}

// What a volume answers statvfs with, turned into bytes: the file systems
// this machine lacks stood in for over the temporary folder's real answer.
TEST(VolumeSpace, BlocksBecomeBytesOfTheirUnitStoppingAtTheTop) {
    constexpr std::uint64_t kMost = ~std::uint64_t{0};
    // One block fewer than 2^52. Times 4096 that is 2^64 - 4096, which equals kMost - 4095 and
    // still fits in 64 bits.
    constexpr std::uint64_t kBlocksBelowTheTop = (std::uint64_t{1} << 52) - 1;  // of 4 KiB: 2^64 - 4096 bytes
    struct Case {
        const char* volume;
        fs::testing::VolumeBlocks answer;
        std::uint64_t total, available;
    };
    // The unit is the fragment size: 1000 blocks of 4096 give 4096000, and the 65536 is ignored.
    // With a fragment size of zero the block size steps in, so 10 blocks of 512 give 5120. 2^52
    // blocks of 4096 come to 2^64, one more than the type can hold, so the result stops at kMost
    // and does not wrap to zero.
    const Case cases[] = {
        {"a disk", {1000, 250, 4096, 65536}, 4'096'000, 1'024'000},
        {"no fragment size", {10, 5, 0, 512}, 5120, 2560},
        {"no statfs (zero in every field)", {0, 0, 0, 0}, 0, 0},
        {"just below the top", {kBlocksBelowTheTop, kBlocksBelowTheTop, 4096, 4096}, kMost - 4095, kMost - 4095},
        {"2^52 free blocks of 4 KiB", {std::uint64_t{1} << 52, std::uint64_t{1} << 52, 4096, 4096}, kMost, kMost},
        {"a huge unit", {kMost, 1, kMost, kMost}, kMost, kMost},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so each case's answer is gone before the next is
        // installed.
        const fs::testing::ScopedVolumeAnswer stand_in([&](fs::testing::VolumeBlocks& answer) { answer = c.answer; });
        const auto space = fs::volume_space(AT_FDCWD, dir.path());
        ASSERT_TRUE(space.has_value()) << c.volume;
        EXPECT_EQ(space->total_bytes, c.total) << c.volume;
        EXPECT_EQ(space->available_bytes, c.available) << c.volume;
    }
    // the stand-in sees the volume's own answer first
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &sv), 0);
    fs::testing::VolumeBlocks seen;
    {
        // Only copies the answer and leaves it unchanged, so seen holds what the volume itself
        // reported, to be compared with the direct statvfs call.
        const fs::testing::ScopedVolumeAnswer watch([&](fs::testing::VolumeBlocks& answer) { seen = answer; });
        ASSERT_TRUE(fs::volume_space(AT_FDCWD, dir.path()).has_value());
    }
    EXPECT_EQ(seen.blocks, sv.f_blocks);
    EXPECT_EQ(seen.fragment_size, sv.f_frsize);
    EXPECT_EQ(seen.block_size, sv.f_bsize);
}
