/*
 * Lists folders through Names, which reads either bulk records or a portable stream, and checks
 * that both give the same names. `list` drains a reader to its end, and the fixture supplies a
 * folder with known contents. A ScopedRecordReader stands in for the bulk read, so tests can
 * return errors, hand-made records or random bytes. Reading moves the position of the descriptor,
 * which therefore has to be rewound before it is listed a second time.
 */
#include <ov_scan/identity.hpp>
#include <ov_scan/names.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/syscall.h>
#include <set>

#include "support.hpp"

namespace ov_scan {
namespace {

using platform::fs::testing::ScopedRecordReader;
using test::TempDir;

// Collects names until the end or the first error; names read before an error are dropped. next()
// has three answers: an error, an empty optional for the end, or a name, hence the two layers
// unwrapped below.
std::expected<std::vector<std::string>, Error> list(int fd, bool portable, bool* bulk = nullptr) {
    auto names = Names::create(fd, portable);
    if (!names) return std::unexpected(names.error());
    // Can be asked right after create, because the first batch is fetched there and a fallback to
    // the stream has already happened.
    if (bulk) *bulk = names->is_bulk();
    std::vector<std::string> out;
    for (;;) {
        auto name = names->next();
        if (!name) return std::unexpected(name.error());
        if (!*name) break;
        out.push_back(std::move(**name));
    }
    // Once exhausted, a reader stays exhausted.
    auto again = names->next();
    if (!again || *again) return std::unexpected(Error::make(ErrorKind::Other, "reader did not stay at its end"));
    return out;
}

class DirectoryReaders : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3000; ++i) {  // several bulk batches
            // The suffix makes records of many lengths, so batch ends fall at varying places.
            // Names stay distinct because the number is followed only by z: 52 gives "n52zz", 2
            // gives "n2zz".
            std::string name = "n" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'z');
            test::touch(dir_ / name);
            want_.insert(name);
        }
        test::make_dir(dir_ / "sub");
        want_.insert("sub");
        test::make_dir(empty_ / "x");
        auto opened = open_absolute_with_parents(dir_.path());
        ASSERT_TRUE(opened);
        // Keeps the descriptor alone; the chain of parents goes away with `opened`.
        fd_ = std::move(opened->descriptor);
    }
    TempDir dir_, empty_;
    std::set<std::string> want_;
    // Lent to the readers under test. Declared last, it is destroyed before the folders.
    UniqueFd fd_;
};

TEST_F(DirectoryReaders, BulkAndPortableListTheSameNames) {
    bool bulk = false;
    auto a = list(fd_.get(), false, &bulk);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_TRUE(bulk);
    // The bulk listing left the position at the end, where a second reader would find nothing.
    ASSERT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
    auto b = list(fd_.get(), true, &bulk);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_FALSE(bulk);
    EXPECT_EQ(a->size(), want_.size());  // no name twice, no dot entries
    EXPECT_EQ(std::set<std::string>(a->begin(), a->end()), want_);
    EXPECT_EQ(std::set<std::string>(b->begin(), b->end()), want_);
}

TEST_F(DirectoryReaders, AnEmptyFolderEndsAtOnce) {
    auto opened = open_absolute_with_parents(empty_ / "x");
    ASSERT_TRUE(opened);
    for (bool portable : {false, true}) {
        // Both readers use one descriptor, so each starts from a rewound one.
        ASSERT_EQ(::lseek(opened->descriptor.get(), 0, SEEK_SET), 0);
        auto names = list(opened->descriptor.get(), portable);
        ASSERT_TRUE(names) << names.error().text();
        EXPECT_TRUE(names->empty());
    }
}

TEST_F(DirectoryReaders, UnsupportedBulkReadsFallBackToTheStream) {
    // Each of these codes, when the first read returns it, means that bulk reading is not
    // available here and the stream takes over.
    for (int code : {EINVAL, EOPNOTSUPP, ENOSYS}) {
        ASSERT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
        int calls = 0;
        ScopedRecordReader reader([&](int fd, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
            ++calls;
            // Consume a real batch first: the fallback must rewind.
            long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            // An expectation, since an assertion cannot be used in a lambda that returns a value.
            // It confirms that the position really moved before the error is returned.
            EXPECT_GT(n, 0);
            return std::unexpected(platform::fs::Errno{code});
        });
        // Starts out true, so the check for false below shows that `list` wrote it.
        bool bulk = true;
        auto names = list(fd_.get(), false, &bulk);
        ASSERT_TRUE(names) << code << ": " << names.error().text();
        EXPECT_FALSE(bulk);
        // One refusal settles it: the bulk read is not tried again.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), want_) << code;
    }
}

TEST_F(DirectoryReaders, OtherErrorsAndLaterUnsupportedBatchesAreReturned) {
    {
        // EIO says nothing about support, so create must return it and not hide it behind a
        // fallback. The block ends this reader before the next one is installed.
        ScopedRecordReader reader([](int, std::span<std::byte>) -> platform::fs::Result<std::size_t> {
            return std::unexpected(platform::fs::Errno{EIO});
        });
        auto names = Names::create(fd_.get(), false);
        ASSERT_FALSE(names);
        EXPECT_EQ(names.error().os_code(), EIO);
    }
    ASSERT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
    int calls = 0;
    // The first batch is real and the second is refused. By then names have been taken from the
    // bulk read, and starting over with the stream would list them twice, so the error is returned
    // even though its code would allow a fallback on the first batch.
    ScopedRecordReader reader([&](int fd, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
        if (++calls == 1) return static_cast<std::size_t>(::syscall(SYS_getdents64, fd, buffer.data(), buffer.size()));
        return std::unexpected(platform::fs::Errno{EOPNOTSUPP});
    });
    auto names = list(fd_.get(), false);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().os_code(), EOPNOTSUPP);
}

// Builds one record in the layout of getdents64: its length at byte 16, the name from byte 19. The
// default length leaves room for a NUL and rounds up to a multiple of 8, so "far" takes 19 + 3 + 1
// = 23, rounded to 24. An explicit length must be at least 19.
std::vector<std::byte> record(std::string_view name, std::uint16_t reclen = 0) {
    if (reclen == 0) reclen = static_cast<std::uint16_t>((19 + name.size() + 1 + 7) / 8 * 8);
    std::vector<std::byte> out(reclen);
    std::memcpy(out.data() + 16, &reclen, 2);
    // The buffer starts zeroed, so a name that leaves room is ended by a NUL. "abcde" in 24 bytes
    // fills all 5 bytes after offset 19 and has none.
    std::memcpy(out.data() + 19, name.data(), std::min<std::size_t>(name.size(), reclen - 19u));
    return out;
}

// Answers the first read with the batch and later ones with 0, which means the end of the folder.
// The flag is shared through a pointer because the lambda is not mutable and could not change a
// captured bool; the batch is moved in, since the reader outlives this call.
ScopedRecordReader serve_once(std::vector<std::byte> batch) {
    auto served = std::make_shared<bool>(false);
    return ScopedRecordReader(
        [batch = std::move(batch), served](int, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
            if (*served) return std::size_t{0};
            *served = true;
            std::size_t n = std::min(batch.size(), buffer.size());
            std::memcpy(buffer.data(), batch.data(), n);
            return n;
        });
}

TEST_F(DirectoryReaders, MalformedRecordsGiveTheRecordErrorAfterTheGoodNames) {
    auto concat = [](std::vector<std::vector<std::byte>> parts) {
        std::vector<std::byte> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::byte> bad;
    };
    // Claims 4096 bytes but holds 24, so its end lies far beyond the batch of 104 bytes it is
    // served in.
    std::vector<std::byte> outside = record("far");
    std::uint16_t huge = 4096;
    std::memcpy(outside.data() + 16, &huge, 2);
    const Case cases[] = {
        {"no NUL", record("abcde", 24)},
        {"slash", record("a/b")},
        {"points outside", outside},
    };
    for (const auto& c : cases) {
        // The bad record sits between good ones. Whatever is wrong with it, the error text is the
        // same.
        auto reader = serve_once(concat({record("."), record("good"), c.bad, record("never")}));
        auto names = Names::create(fd_.get(), false);
        ASSERT_FALSE(names) << c.what;  // the first batch is fetched at once
        EXPECT_EQ(names.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(names.error().text(), "Invalid getattrlistbulk record") << c.what;
    }
    // Names queued before a bad record in a later batch still reach the caller.
    int calls = 0;
    ScopedRecordReader reader([&](int, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
        auto batch = ++calls == 1 ? concat({record(".."), record("first")}) : concat({record("second"), record("x/y")});
        std::memcpy(buffer.data(), batch.data(), batch.size());
        return batch.size();
    });
    // Succeeds because create fetches the first batch and no more; ".." is skipped.
    auto names = Names::create(fd_.get(), false);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->next().value(), std::optional<std::string>("first"));
    // The queue is empty after "first", so this call fetches the second batch. Its error comes out
    // at once, ahead of the name queued with it.
    auto second = names->next();
    ASSERT_FALSE(second);  // the second batch failed
    EXPECT_EQ(second.error().text(), "Invalid getattrlistbulk record");
    // ... but "second" was queued before the bad record
    EXPECT_EQ(names->next().value(), std::optional<std::string>("second"));
}

TEST_F(DirectoryReaders, FuzzedRecordBuffersNeverCrash) {
    // A fixed seed, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    std::vector<std::byte> valid;
    for (const char* n : {"alpha", "b", "gamma-gamma-gamma", "d"}) {
        auto r = record(n);
        valid.insert(valid.end(), r.begin(), r.end());
    }
    int errors = 0;
    for (int round = 0; round < 5000; ++round) {
        std::vector<std::byte> batch = valid;
        // Every third round is pure noise of 0 to 299 bytes, where 0 reads as the end of the
        // folder. The others overwrite 1 to 5 bytes of a valid batch, which keeps most records
        // whole and gets deeper into the parser.
        if (round % 3 == 0) {
            batch.resize(rng() % 300);
            for (auto& b : batch) b = static_cast<std::byte>(rng());
        } else {
            for (int k = 0; k < 1 + round % 5; ++k) batch[rng() % batch.size()] = static_cast<std::byte>(rng());
        }
        bool served = false;
        ScopedRecordReader reader([&](int, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
            if (served) return std::size_t{0};
            served = true;
            // Copied without a bound, so the reader's buffer must hold at least 299 bytes.
            std::memcpy(buffer.data(), batch.data(), batch.size());
            return batch.size();
        });
        auto names = Names::create(fd_.get(), false);
        if (!names) {
            // Noise may be refused, but with this one error.
            EXPECT_EQ(names.error().text(), "Invalid getattrlistbulk record");
            ++errors;
            continue;
        }
        // Bounded, so a reader that never reached its end could not hang the test.
        for (int guard = 0; guard < 100; ++guard) {
            auto name = names->next();
            // The single batch was parsed in full by create, so no error can be left for next().
            ASSERT_TRUE(name);
            if (!*name) break;
            EXPECT_FALSE((*name)->empty());
            EXPECT_NE(**name, ".");
            EXPECT_NE(**name, "..");
        }
    }
    // If no round had been refused, the damage would not have reached the checks.
    EXPECT_GT(errors, 0);
}

// closedir also closes the descriptor a stream was made from, so a portable reader must not let
// its stream own the caller's. It is dropped after one name, in the middle of the listing.
TEST_F(DirectoryReaders, DroppingAPortableReaderLeavesTheDescriptorOpen) {
    {
        auto names = Names::create(fd_.get(), true);
        ASSERT_TRUE(names);
        ASSERT_TRUE(names->next());
    }
    EXPECT_NE(::fcntl(fd_.get(), F_GETFD), -1);
    EXPECT_TRUE(identity_fd(fd_.get()));
}

}  // namespace
}  // namespace ov_scan
