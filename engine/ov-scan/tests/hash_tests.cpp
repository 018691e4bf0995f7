/*
 * Tests file hashing from a single candidate up to the pool that runs many. A candidate joins a
 * path below an open anchor folder to the identity recorded for it, and many tests record one
 * first, then change, replace or move the file and check whether the hash is refused and with
 * which error. Changes in the middle of a read are staged from a status hook that fires when an
 * open file's status is taken, so they land at a known point. The counters show what was really
 * read and what came from the cache. The last test covers how the pool hands out and collects its
 * indexes.
 */
#include <ov_scan/hash.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "scan_support.hpp"

namespace ov_scan {
namespace {

using test::make_dir;
using test::TempDir;
using test::write_file;

constexpr const char* kB3sum = "/usr/bin/b3sum";

std::string b3sum(const std::string& path) {
    const std::string out = test::run_program({kB3sum, "--no-names", path});
    // A BLAKE3 digest is printed as 64 hex digits, so the cut drops the line end that follows
    // them.
    return out.substr(0, 64);
}

// Each test gets its own folder and an anchor opened on it. Members are destroyed in reverse
// order, so the fixture lets go of the anchor before the folder object goes.
class Hashing : public ::testing::Test {
protected:
    void SetUp() override { anchor_ = open_anchor(dir_.path()); }

    static std::shared_ptr<Anchor> open_anchor(const std::string& path) {
        auto opened = open_absolute_with_parents(path);
        EXPECT_TRUE(opened);
        auto anchor = std::make_shared<Anchor>();
        anchor->path = path;
        // The device is read through the descriptor before the descriptor is moved into the
        // anchor. In the other order this line would ask an emptied handle.
        anchor->device = identity_fd(opened->descriptor.get())->device;
        anchor->descriptor = std::move(opened->descriptor);
        return anchor;
    }

    // The identity is taken at the moment of the call, so a test that wants a stale candidate must
    // call this before it changes the file. If the identity cannot be read, the test is marked as
    // failed and an empty identity is used.
    Candidate candidate(const std::string& rel) {
        auto id = read_identity(dir_ / rel);
        EXPECT_TRUE(id) << rel;
        return Candidate{rel, dir_ / rel, id.value_or(FileIdentity{}), anchor_};
    }

    // The same candidate reached through its folder, held open as the walk
    // leaves it.
    Candidate held(const std::string& folder, const std::string& name) {
        Candidate c = candidate(folder + "/" + name);
        auto opened = open_absolute_with_parents(dir_ / folder);
        EXPECT_TRUE(opened);
        // The open folder is shared, so copies of the candidate use the same descriptor, and it
        // stays open until the last copy is gone.
        if (opened) c.folder = std::make_shared<const UniqueFd>(std::move(opened->descriptor));
        return c;
    }

    TempDir dir_;
    std::shared_ptr<Anchor> anchor_;
};

TEST_F(Hashing, DigestsMatchB3sumAroundTheRegionEdges) {
    if (::access(kB3sum, X_OK) != 0) GTEST_SKIP() << "b3sum is not installed";
    // The sizes lie just below, at and just above one region of 64 KiB and two regions of 128 KiB,
    // with an empty file, a tiny one and one well past both.
    const std::size_t sizes[] = {0, 10, 65535, 65536, 65537, 100000, 131071, 131072, 131073, (1u << 20) + 7};
    for (std::size_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        const std::string content = test::pattern(size, static_cast<std::uint32_t>(size));
        write_file(dir_ / name, content);
        // The partial digest covers the first and the last 64 KiB, the
        // overlap of files under 128 KiB fed twice.
        std::string regions = content.substr(0, std::min<std::size_t>(size, 65536));
        // For 100000 bytes the head covers 0 to 65535 and the tail starts at 34464, so 31072 bytes
        // are fed twice and the regions still add up to 131072. At 65537 bytes the tail starts at
        // byte 1.
        if (size > 65536) regions += content.substr(size - 65536);
        write_file(dir_ / (name + ".regions"), regions);

        HashCounters counters;
        auto full = hash_candidate(candidate(name), HashMode::Full, Cancellation{}, counters);
        auto partial = hash_candidate(candidate(name), HashMode::Partial, Cancellation{}, counters);
        ASSERT_TRUE(full && partial) << size;
        EXPECT_EQ(*full, b3sum(dir_ / name)) << size;
        EXPECT_EQ(*partial, b3sum(dir_ / (name + ".regions"))) << size;
        // Up to 64 KiB the head is the whole file and there is no tail, so both modes must give
        // the same digest.
        if (size <= 65536) {
            EXPECT_EQ(*partial, *full) << size;
        }
        EXPECT_EQ(counters.full_hashes.load(), 1u);
        EXPECT_EQ(counters.partial_hashes.load(), 1u);
        // The full read adds the file size and the partial read adds its regions, overlap
        // included: 100000 + 131072 = 231072 for the file of 100000 bytes.
        EXPECT_EQ(counters.bytes_read.load(), size + regions.size()) << size;
    }
}

TEST_F(Hashing, FilesThatAreNotTheRecordedOneAreRefused) {
    write_file(dir_ / "grown", std::string(1000, 'a'));
    write_file(dir_ / "appended", std::string(200000, 'b'));
    write_file(dir_ / "truncated", std::string(200000, 'c'));
    make_dir(dir_ / "real");
    write_file(dir_ / "real/f", "x");
    ::symlink("real", (dir_ / "via").c_str());

    // Recorded at 1000 bytes and then rewritten with 1001. The mismatch shows when the file is
    // opened, which is why no byte may have been read.
    auto grown = candidate("grown");
    write_file(dir_ / "grown", std::string(1001, 'a'));
    HashCounters counters;
    auto r = hash_candidate(grown, HashMode::Full, Cancellation{}, counters);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File identity changed or is dataless");
    EXPECT_EQ(counters.bytes_read.load(), 0u);

    // Changed while it is read: more bytes appear after the open.
    auto appended = candidate("appended");
    const std::uint64_t appended_inode = appended.identity.inode;
    std::atomic<bool> done{false};
    {
        // The hook sees every status call while it is installed, so it is narrowed to calls on
        // open descriptors and to this one inode.
        platform::fs::testing::ScopedStatusProvider provider([&](platform::fs::testing::StatusCall call,
                                                                 platform::fs::Status& st) {
            // The exchange lets the append happen once per round. It comes after the other two
            // tests, so a call for a different file does not use it up.
            if (call == platform::fs::testing::StatusCall::fd && st.inode == appended_inode && !done.exchange(true)) {
                int fd = ::open((dir_ / "appended").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                (void)!::write(fd, "more", 4);
                ::close(fd);
            }
        });
        for (HashMode mode : {HashMode::Full, HashMode::Partial}) {
            done = false;
            // The earlier round left the file four bytes longer, so the identity is recorded
            // again. With the old record the second mode would be refused at the open and never
            // reach its read.
            auto c = candidate("appended");
            auto changed = hash_candidate(c, mode, Cancellation{}, counters);
            ASSERT_FALSE(changed);
            EXPECT_EQ(changed.error().text(), "File changed during read");
        }
    }

    // Cut short between the status check and the read of the tail.
    auto truncated = candidate("truncated");
    const std::uint64_t truncated_inode = truncated.identity.inode;
    {
        platform::fs::testing::ScopedStatusProvider provider(
            [&](platform::fs::testing::StatusCall call, platform::fs::Status& st) {
                // The file shrinks from 200000 to 70000 bytes. The head of 65536 bytes is still
                // there, but the tail was to start at 134464, which now lies past the end.
                if (call == platform::fs::testing::StatusCall::fd && st.inode == truncated_inode)
                    (void)!::truncate((dir_ / "truncated").c_str(), 70000);
            });
        auto shortened = hash_candidate(truncated, HashMode::Partial, Cancellation{}, counters);
        ASSERT_FALSE(shortened);
        EXPECT_EQ(shortened.error().text(), "File shortened during read");
        EXPECT_EQ(shortened.error().kind(), ErrorKind::UnexpectedEof);
    }

    // A link anywhere on the relative path is never followed.
    Candidate via{"via/f", dir_ / "via/f", *read_identity(dir_ / "real/f"), anchor_};
    // The candidate carries the true identity of real/f, so following the link would find a
    // matching file. Only the link itself can cause this refusal.
    auto linked = hash_candidate(via, HashMode::Full, Cancellation{}, counters);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().os_code(), ELOOP);
}

// The full read stops one byte past the recorded size: a file that keeps
// growing while it is read, or that ends early, has changed and is refused
// like any file changed during the read.
TEST_F(Hashing, FullReadStopsOneBytePastTheRecordedSize) {
    using platform::fs::testing::StatusCall;
    constexpr std::uint64_t kSize = 8u << 20;
    // Growing a file with truncate leaves holes, so even these large steps write no data.
    constexpr std::uint64_t kStep = 64u << 20;
    constexpr int kMostSteps = 64;  // holes up to 4 GiB, should the read not stop
    struct Case {
        const char* name;
        bool grow;
        // The most bytes the read may count. A growing file allows the recorded 8 MiB and the one
        // byte that proves the growth, while a shortened one has only 4 MiB left to give.
        std::uint64_t most_read;
    };
    for (const Case c : {Case{"growing", true, kSize + 1}, Case{"shortened", false, kSize / 2}}) {
        const std::string path = dir_ / c.name;
        write_file(path, test::pattern(kSize, 7));
        const Candidate recorded = candidate(c.name);
        std::atomic<bool> started{false}, stop{false};
        std::thread grower;
        HashCounters counters;
        {
            // Once the opened file passed its identity check, before its first read.
            platform::fs::testing::ScopedStatusProvider provider([&](StatusCall call, platform::fs::Status& st) {
                // Only the first status call on the opened file may act. A later one would assign
                // a new thread over a running one, which ends the program.
                if (call != StatusCall::fd || st.inode != recorded.identity.inode || started.exchange(true)) return;
                if (!c.grow) {
                    (void)!::truncate(path.c_str(), kSize / 2);
                    return;
                }
                (void)!::truncate(path.c_str(), kSize + kStep);
                // The file has already grown once inside the hook, so it is past its recorded size
                // before the first read even if this thread starts late. The loop therefore goes
                // on from step 2.
                grower = std::thread([&] {
                    for (int i = 2; i <= kMostSteps && !stop.load(); ++i)
                        (void)!::truncate(path.c_str(), static_cast<off_t>(kSize + i * kStep));
                });
            });
            auto r = hash_candidate(recorded, HashMode::Full, Cancellation{}, counters);
            stop = true;
            // The join comes before the assertions, because a failed ASSERT leaves the function
            // and destroying a thread that is still joinable ends the program. When the file was
            // shortened no thread was started, hence the test.
            if (grower.joinable()) grower.join();
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().text(), "File changed during read") << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData) << c.name;
        }
        EXPECT_LE(counters.bytes_read.load(), c.most_read) << c.name;
        // A read that ends in a refusal is not counted as a full hash, although its bytes are.
        EXPECT_EQ(counters.full_hashes.load(), 0u) << c.name;
    }
}

TEST(CandidatePaths, OnlyPlainNamesBelowTheAnchor) {
    // A null error marks a path that is accepted. A dot in the middle is dropped, so a/./b becomes
    // a/b, but a leading dot is refused. The explicit length of 3 keeps the NUL byte, at which a
    // plain literal would end.
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {"a/b", nullptr},
        {"a/./b", nullptr},
        {"", "Invalid relative path"},
        {"/a", "Invalid relative path"},
        {"./a", "Invalid relative path"},
        {"a/../b", "Invalid relative path"},
        {std::string("a\0b", 3), "NUL in path"},
    };
    for (const auto& c : cases) {
        auto r = candidate_relative(c.path);
        if (!c.error) {
            EXPECT_EQ(r.value_or("?"), "a/b") << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().text(), c.error) << c.path;
        }
    }
    // A digest is exactly 64 hex digits in either letter case: one digit fewer, one more, or a
    // single g makes it invalid.
    const struct {
        std::string text;
        bool valid;
    } digests[] = {{std::string(64, 'a'), true},
                   {std::string(64, 'F'), true},
                   {std::string(63, '0'), false},
                   {std::string(65, '0'), false},
                   {std::string(63, '0') + "g", false}};
    for (const auto& d : digests) EXPECT_EQ(valid_digest(d.text), d.valid) << d.text;
}

TEST_F(Hashing, CachedDigestsServeOnlyAnUnchangedIdentity) {
    write_file(dir_ / "same", "content");
    write_file(dir_ / "stale", "content");
    write_file(dir_ / "partial-only", "content");
    std::vector<Candidate> list = {candidate("same"), candidate("stale"), candidate("partial-only")};
    // These are made-up digests that do not belong to the files' content, so getting one back
    // shows that it came from the cache and not from a read.
    const std::string p(64, 'a'), f(64, 'b');
    DigestCache cache;
    for (std::size_t i = 0; i < 2; ++i)
        cache[list[i].identity] = DigestCacheEntry{list[i].identity, p, f, std::string(kDigestVersion)};
    cache[list[2].identity] = DigestCacheEntry{list[2].identity, p, "", std::string(kDigestVersion)};
    // Touched after the walk recorded it, while the cache still matches the record.
    write_file(dir_ / "stale", "CONTENT");

    ScanRequest request = test::request_for({dir_.path()}, 2);
    HashCounters counters;
    auto partial = parallel_hash(list, HashMode::Partial, request, Cancellation{}, counters, cache);
    ASSERT_TRUE(partial);
    EXPECT_EQ((*partial)[0].value_or(""), p);
    // The new content is as long as the old, so the size cannot give the change away. The
    // candidate and the cache entry still agree with each other, and only a look at the file
    // itself shows that both are out of date.
    ASSERT_FALSE((*partial)[1]);
    EXPECT_EQ((*partial)[1].error().text(), "Cached file identity is stale");
    EXPECT_EQ((*partial)[2].value_or(""), p);
    // The refused file does not count as a hit, which leaves two, and none of the three files was
    // read.
    EXPECT_EQ(counters.partial_cache_hits.load(), 2u);
    EXPECT_EQ(counters.bytes_read.load(), 0u);

    auto full = parallel_hash(list, HashMode::Full, request, Cancellation{}, counters, cache);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)[0].value_or(""), f);
    // No full digest known: the file is read.
    auto fresh = hash_candidate(list[2], HashMode::Full, Cancellation{}, counters);
    EXPECT_EQ((*full)[2].value_or(""), fresh.value_or("?"));
    // Only the first file had a full digest to serve.
    EXPECT_EQ(counters.cache_hits.load(), 1u);
    // One full hash comes from the pool and one from the direct call above, both for the file that
    // had only a partial digest.
    EXPECT_EQ(counters.full_hashes.load(), 2u);

    // A file touched before the scan no longer matches its entry and is read.
    HashCounters again;
    // This candidate records the file as it is now. The cache is keyed by identity, so the lookup
    // finds nothing and the file is read.
    std::vector<Candidate> reread = {candidate("stale")};
    auto read = parallel_hash(reread, HashMode::Full, request, Cancellation{}, again, cache);
    ASSERT_TRUE(read && (*read)[0]);
    EXPECT_NE(*(*read)[0], f);
    EXPECT_EQ(again.full_hashes.load(), 1u);
}

TEST_F(Hashing, CancellationStopsHashingAtTheNextCheck) {
    std::vector<Candidate> list;
    for (int i = 0; i < 24; ++i) {
        write_file(dir_ / ("f" + std::to_string(i)), test::pattern(2u << 20, i));
        list.push_back(candidate("f" + std::to_string(i)));
    }
    ScanRequest request = test::request_for({dir_.path()}, 4);
    request.queue_capacity = 0;
    Cancellation cancellation;
    std::atomic<int> opened{0};
    // Raised as the third file is opened: that file stops before its first read.
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status&) {
            // The increment gives each call its own number, so exactly one call raises the
            // cancellation even when several threads open files at once.
            if (call == platform::fs::testing::StatusCall::fd && ++opened == 3) cancellation.cancel();
        });
    HashCounters counters;
    auto results = parallel_hash(list, HashMode::Full, request, cancellation, counters, {});
    ASSERT_TRUE(results);
    // A cancelled run still returns one result for each candidate; the files that were not hashed
    // hold an error.
    ASSERT_EQ(results->size(), list.size());
    std::size_t cancelled = 0;
    // The error is looked at only when the result failed, and the condition adds 0 or 1 to the
    // count.
    for (const auto& r : *results) cancelled += !r && r.error().text() == "Cancelled";
    // Only files already past their last check may finish.
    EXPECT_GE(cancelled, list.size() - 4);
    // Four threads with one file of 2 MiB each give 8 MiB, out of 48 MiB for the whole list.
    EXPECT_LE(counters.bytes_read.load(), 8ull << 20);
}

TEST_F(Hashing, RevalidationProvesDistinctIdenticalCopiesWithAKeeper) {
    make_dir(dir_ / "a");
    write_file(dir_ / "a/one", "same");
    write_file(dir_ / "a/two", "same");
    write_file(dir_ / "other", "diff");
    ASSERT_EQ(::link((dir_ / "a/one").c_str(), (dir_ / "a/one-link").c_str()), 0);
    // Reads the identity at the time of the call, and value() throws if the file cannot be read,
    // so a wrong name stops the test.
    auto scanfile = [&](const std::string& rel) { return ScanFile{dir_ / rel, read_identity(dir_ / rel).value()}; };

    std::vector<ScanFile> good = {ScanFile{dir_ / "a/two", read_identity(dir_ / "a/two").value()},
                                  ScanFile{dir_ / "other", read_identity(dir_ / "other").value()}};
    write_file(dir_ / "other", "same");
    // The rewrite made the first record stale, so the identity is taken again. Now both files hold
    // the same four bytes under current records.
    good[1].identity = read_identity(dir_ / "other").value();
    // The keeper is given with a trailing separator and must still be found as a/two in the group.
    auto digest = revalidate_duplicate_group(good, dir_ / "a/two/", Cancellation{});
    ASSERT_TRUE(digest) << digest.error().text();
    HashCounters counters;
    EXPECT_EQ(*digest, hash_candidate(candidate("other"), HashMode::Full, Cancellation{}, counters).value_or("?"));

    // Hard links: by the recorded link count, or sharing device and inode
    // even when the recorded counts are stale.
    auto one = scanfile("a/one");
    auto link = scanfile("a/one-link");
    // The file really has two links. With both recorded counts set to 1, only the shared device
    // and inode can show that the two names are one file.
    one.identity.links = 1;
    link.identity.links = 1;
    std::vector<ScanFile> linked = {one, link};
    EXPECT_EQ(revalidate_duplicate_group(linked, dir_ / "a/one", Cancellation{}).error().text(),
              "Hard-linked copies are not reclaimable duplicates");

    // This keeper is not one of the files in the group, so nothing proves that a copy would be
    // left.
    EXPECT_EQ(revalidate_duplicate_group(good, dir_ / "a/three", Cancellation{}).error().text(),
              "A surviving keeper is required");
    // A group of one is refused in the same way, although its keeper is a member.
    std::vector<ScanFile> single = {good[0]};
    EXPECT_EQ(revalidate_duplicate_group(single, good[0].path, Cancellation{}).error().text(),
              "A surviving keeper is required");

    write_file(dir_ / "diff1", "aaaa");
    write_file(dir_ / "diff2", "bbbb");
    // Both files are four bytes long and their records are current, so only reading the content
    // can tell them apart.
    std::vector<ScanFile> different = {scanfile("diff1"), scanfile("diff2")};
    EXPECT_EQ(revalidate_duplicate_group(different, dir_ / "diff1", Cancellation{}).error().text(),
              "Duplicate content changed");
}

}  // namespace
}  // namespace ov_scan

namespace ov_scan {
namespace {

// A held folder pins the file's place: the digest is the anchor's, a link
// put in the file's place is refused, and a folder moved since the walk
// still leads to the file it listed.
TEST_F(Hashing, AHeldFolderReachesTheFileByItsNameAlone) {
    make_dir(dir_ / "d");
    write_file(dir_ / "d/f", test::pattern(100'000, 3));
    write_file(dir_ / "d/g", test::pattern(10, 4));
    HashCounters counters;
    for (HashMode mode : {HashMode::Partial, HashMode::Full}) {
        auto by_anchor = hash_candidate(candidate("d/f"), mode, Cancellation{}, counters);
        // The candidate made by held also has the anchor and the relative path, so equal digests
        // show that going through the folder leads to the same file.
        auto by_folder = hash_candidate(held("d", "f"), mode, Cancellation{}, counters);
        ASSERT_TRUE(by_anchor && by_folder);
        EXPECT_EQ(*by_folder, *by_anchor);
    }

    // The folder is opened before the rename. A descriptor stays with the folder itself and not
    // with its name.
    Candidate moved = held("d", "f");
    ASSERT_EQ(::rename((dir_ / "d").c_str(), (dir_ / "e").c_str()), 0);
    ASSERT_EQ(::symlink((dir_ / "e").c_str(), (dir_ / "d").c_str()), 0);
    // The path d/f now runs through a link, but the held folder is the real one under its new
    // name, so the hash still succeeds.
    EXPECT_TRUE(hash_candidate(moved, HashMode::Full, Cancellation{}, counters));
    // Without the held folder the same file has to be reached by name from the anchor, which meets
    // the link at d.
    auto through_anchor = candidate_identity(Candidate{"d/f", dir_ / "d/f", moved.identity, anchor_});
    ASSERT_FALSE(through_anchor);
    EXPECT_EQ(through_anchor.error().os_code(), ELOOP);

    Candidate replaced = held("e", "g");
    ASSERT_EQ(::unlink((dir_ / "e/g").c_str()), 0);
    // The link leads to a file that exists and can be read, so an open that followed it would
    // succeed.
    ASSERT_EQ(::symlink((dir_ / "e/f").c_str(), (dir_ / "e/g").c_str()), 0);
    auto refused = hash_candidate(replaced, HashMode::Full, Cancellation{}, counters);
    ASSERT_FALSE(refused);
    // The system's own code for a link is expected here, which separates this refusal from one for
    // a changed identity.
    EXPECT_EQ(refused.error().os_code(), ELOOP);
}

TEST(HashPoolRuns, EveryIndexOnceAndTakenInOrderWhateverTheWidth) {
    // One pool serves all the runs below, so they also show that it can be used again with another
    // width.
    HashPool pool;
    struct Case {
        // n is the number of indexes and width the number of threads asked for. One case asks for
        // more threads than there are indexes.
        std::size_t n, width;
        bool in_order;
    } cases[] = {{1, 1, false}, {5, 3, false}, {1000, 8, false}, {1, 4, true}, {7, 1, true}, {1000, 8, true}};
    for (const auto& c : cases) {
        // Atomics can be neither copied nor moved, so the vector gets its final size here and is
        // not resized.
        std::vector<std::atomic<int>> calls(c.n);
        std::vector<std::size_t> taken;
        const HashPool::Body body = [&](std::size_t i, std::byte* buffer) {
            ASSERT_NE(buffer, nullptr);
            buffer[kFullReadBuffer - 1] = std::byte{1};  // the whole buffer is the thread's own
            calls[i].fetch_add(1);
        };
        const HashPool::InOrder take = [&](std::size_t i) {
            EXPECT_EQ(calls[i].load(), 1) << "taken before its body returned";
            // The push takes no lock, so it relies on the pool never running two of these calls at
            // the same time.
            taken.push_back(i);
        };
        // An empty function stands for a run without a taker.
        ASSERT_TRUE(pool.run(c.n, c.width, body, c.in_order ? take : HashPool::InOrder{}));
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << c.n << " " << i;
        if (c.in_order) {
            ASSERT_EQ(taken.size(), c.n);
            for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(taken[i], i);
        }
    }
    // A given order hands out every index once too; the taker still goes in order.
    std::vector<std::size_t> order = {4, 2, 0, 1, 3};
    std::vector<std::atomic<int>> seen(5);
    std::vector<std::size_t> taken;
    ASSERT_TRUE(pool.run(
        5, 3, [&](std::size_t i, std::byte*) { seen[i].fetch_add(1); }, [&](std::size_t i) { taken.push_back(i); },
        order));
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    // Index 4 is handed out first and 0 only third, yet 0 must be taken first and 4 last. A result
    // that is ready early waits until all lower indexes have been taken.
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

    // A taker that fails lets the run finish before its failure goes on.
    std::atomic<std::size_t> done{0};
    const HashPool::Body count = [&](std::size_t, std::byte*) { done.fetch_add(1); };
    EXPECT_THROW((void)pool.run(100, 4, count,
                                [](std::size_t i) {
                                    if (i == 3) throw std::runtime_error("x");
                                }),
                 std::runtime_error);
    // The taker threw at index 3, yet all 100 bodies ran. The exception comes out of run only
    // after that, so no body can still be using the caller's variables.
    EXPECT_EQ(done.load(), 100u);
    // The failure must not stay behind in the pool, so the next run succeeds.
    EXPECT_TRUE(pool.run(3, 2, count));
}

}  // namespace
}  // namespace ov_scan
