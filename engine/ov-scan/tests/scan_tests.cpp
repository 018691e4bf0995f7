/*
 * Runs whole scans over small temporary trees and checks the events, their order and the summary.
 * A scan validates the request, walks the roots, then hashes files of equal size in two passes: a
 * partial digest first, then a full one for files whose partial digests match. The Duplicates
 * fixture holds files that part ways at different stages, so the expected counts follow from its
 * contents. Some tests hook the file status calls to change a file or cancel at a chosen moment;
 * the hook has to be in place before the scan starts.
 */
#include <ov_scan/scan.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sys/stat.h>

#include "scan_support.hpp"

namespace ov_scan {
namespace {

using test::make_dir;
using test::TempDir;
using test::write_file;

TEST(ScanDriver, RequestsAreValidatedBeforeAnyEvent) {
    ScanRequest base = test::request_for({"/nonexistent-root"});
    // One entry is repeated to reach the wanted cache size, as just the number of entries matters
    // here.
    const DigestCacheEntry entry{{}, std::string(64, 'a'), "", std::string(kDigestVersion)};
    const struct {
        const char* what;
        std::uint32_t protocol;
        std::size_t cache;
        std::size_t roots;
        const char* error;
    } cases[] = {
        {"both rules broken", 2, 200'000, 1, "Unsupported scanner protocol"},
        {"one cache entry too many", 1, 100'001, 1, "Scan request exceeds metadata budget"},
        {"one root too many", 1, 0, 4097, "Scan request exceeds metadata budget"},
        {"at both bounds", 1, 100'000, 4096, nullptr},
    };
    for (const auto& c : cases) {
        ScanRequest r = base;
        r.protocol_version = c.protocol;
        r.digest_cache.assign(c.cache, entry);
        r.roots.assign(c.roots, "/nonexistent-root");
        auto scanned = test::scan_collect(r);
        // A null error marks the case that has to be accepted.
        if (c.error) {
            ASSERT_FALSE(scanned.result) << c.what;
            EXPECT_EQ(scanned.result.error().text(), c.error) << c.what;
            EXPECT_TRUE(scanned.events.empty()) << c.what;
        } else {
            ASSERT_TRUE(scanned.result) << c.what << ": " << scanned.result.error().text();
            // A root that does not exist is a skip, not a failure of the scan. Repeated roots
            // count separately, so 4096 copies give 4096 skips.
            EXPECT_EQ(scanned.result->skipped, c.roots) << c.what;
        }
    }
}

TEST(ScanDriver, EmptyRootGivesExactlyThePhasesWalkProgressAndSummary) {
    TempDir dir;
    auto scanned = test::scan_collect(test::request_for({dir.path()}, 4));
    ASSERT_TRUE(scanned.result) << scanned.result.error().text();
    const auto& ev = scanned.events;
    // The six are the metadata phase, the directory, its snapshot, the duplicates phase, one
    // progress and the finish. The ASSERT keeps the indexing below in range.
    ASSERT_EQ(ev.size(), 6u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.protocol_version, 1u);
        EXPECT_EQ(e.job_id, "job-1");
    }
    EXPECT_EQ(ev[0].data, EventData{EventData::Phase{"metadata"}});
    auto* dir_event = std::get_if<EventData::Directory>(&ev[1].data.value);
    ASSERT_TRUE(dir_event);
    // The root is reported with a slash at its end, which the path in the request did not have.
    EXPECT_EQ(dir_event->file.path, dir.path() + "/");
    auto* snap = std::get_if<EventData::Snapshot>(&ev[2].data.value);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->path, dir.path() + "/");
    // The root directory itself is the one entry counted, and directories add no bytes.
    EXPECT_EQ(snap->snapshot.count, 1u);
    EXPECT_EQ(snap->snapshot.bytes, 0u);
    EXPECT_EQ(ev[3].data, EventData{EventData::Phase{"duplicates"}});
    EXPECT_EQ(ev[4].data, (EventData{EventData::Progress{0, 0}}));
    auto* finished = std::get_if<EventData::Finished>(&ev[5].data.value);
    ASSERT_TRUE(finished);
    ScanSummary expected;
    expected.directories = 1;
    expected.coverage_complete = true;
    // Elapsed time can't be predicted, so it is taken from the event. The other fields are still
    // compared, as is the returned summary with the one in the event.
    expected.elapsed_ms = finished->summary.elapsed_ms;
    EXPECT_EQ(finished->summary, expected);
    EXPECT_EQ(*scanned.result, expected);
    for (std::size_t i = 1; i < ev.size(); ++i) EXPECT_GE(ev[i].elapsed_ms, ev[i - 1].elapsed_ms);
}

// Nine files in four sizes: three of 5000 bytes, two of 200000, three of 300000 and one of 777.
// Eight share their size with another file and get a partial digest, and "unique" gets none. The
// counts in the tests below depend on this set, so adding a file here changes them.
class Duplicates : public ::testing::Test {
protected:
    void SetUp() override {
        make_dir(dir_ / "a");
        const std::string small = test::pattern(5000, 1);
        write_file(dir_ / "a/b", small);
        write_file(dir_ / "a-b", small);
        write_file(dir_ / "c", test::pattern(5000, 2));  // same size, other bytes
        // Same first and last 64 KiB, different middle: only the full pass tells.
        std::string mid1 = test::pattern(200000, 3), mid2 = mid1;
        // Offset 100000 lies between the first 65536 bytes and the last 65536, which start at
        // 134464.
        mid2[100000] ^= 1;
        write_file(dir_ / "d1", mid1);
        write_file(dir_ / "d2", mid2);
        const std::string big = test::pattern(300000, 4);
        for (const char* n : {"e1", "e2", "e3"}) write_file(dir_ / n, big);
        write_file(dir_ / "unique", test::pattern(777, 5));
    }
    TempDir dir_;
};

std::vector<EventData::DuplicateGroup> groups_of(const std::vector<ScanEvent>& events) {
    return test::only<EventData::DuplicateGroup>(test::data_of(events));
}

std::vector<std::string> member_paths(const EventData::DuplicateGroup& g) {
    std::vector<std::string> out;
    for (const auto& m : g.members) out.push_back(m.path);
    return out;
}

TEST_F(Duplicates, PartialThenFullDigestsFindTheGroupsAndFeedTheCache) {
    // The outcome, including the order of groups and members, must be the same with one thread and
    // with eight.
    for (std::size_t threads : {1u, 8u}) {
        auto scanned = test::scan_collect(test::request_for({dir_.path()}, threads));
        ASSERT_TRUE(scanned.result) << scanned.result.error().text();
        const auto groups = groups_of(scanned.events);
        ASSERT_EQ(groups.size(), 2u);
        // "a/b" comes before "a-b" although '-' sorts below '/' as a byte: paths are ordered by
        // component, and "a" comes before "a-b".
        EXPECT_EQ(member_paths(groups[0]), (std::vector<std::string>{dir_ / "a/b", dir_ / "a-b"}));
        EXPECT_EQ(member_paths(groups[1]), (std::vector<std::string>{dir_ / "e1", dir_ / "e2", dir_ / "e3"}));
        EXPECT_TRUE(groups[0].requires_cleanup_revalidation);

        const auto cache_events = test::only<EventData::DigestCache>(test::data_of(scanned.events));
        std::size_t partial_only = 0, with_full = 0;
        // The condition picks which of the two counters is raised. An entry with an empty full
        // digest comes from the partial pass.
        for (const auto& c : cache_events) (c.entry.full_digest.empty() ? partial_only : with_full)++;
        EXPECT_EQ(partial_only, 8u);  // every file of a size held twice or more
        EXPECT_EQ(with_full, 7u);     // c's partial digest collided with nothing
        const auto& s = *scanned.result;
        EXPECT_EQ(s.partial_hashes, 8u);
        // Seven files share a partial digest with another: the two small copies, d1 and d2, and
        // the three big ones. The full pass then tells d1 from d2, which leaves two groups.
        EXPECT_EQ(s.full_hashes, 7u);
        EXPECT_EQ(s.duplicate_groups, 2u);
        EXPECT_EQ(s.cache_hits + s.partial_cache_hits, 0u);
        EXPECT_EQ(s.files, 9u);
        EXPECT_TRUE(s.coverage_complete);
        std::uint64_t last_read = 0;
        for (const auto& p : test::only<EventData::Progress>(test::data_of(scanned.events))) {
            // The walk is over before hashing starts, so the file count stands at its final 9
            // while the bytes read can grow.
            EXPECT_EQ(p.processed, s.files);
            EXPECT_GE(p.bytes_read, last_read);
            last_read = p.bytes_read;
        }

        // The next scan with those entries reads nothing and reports no new digest.
        ScanRequest again = test::request_for({dir_.path()}, threads);
        // Passes on the entries of both passes, 15 in all, so a file may appear once without and
        // once with its full digest.
        for (const auto& c : cache_events) again.digest_cache.push_back(c.entry);
        auto cached = test::scan_collect(again);
        ASSERT_TRUE(cached.result);
        EXPECT_TRUE(test::only<EventData::DigestCache>(test::data_of(cached.events)).empty());
        EXPECT_EQ(cached.result->bytes_read, 0u);
        // Hits are counted per pass: eight partial digests and seven full ones come from the
        // cache, the same numbers that were computed the first time.
        EXPECT_EQ(cached.result->partial_cache_hits, 8u);
        EXPECT_EQ(cached.result->cache_hits, 7u);
        EXPECT_EQ(groups_of(cached.events).size(), 2u);
    }
}

TEST_F(Duplicates, CacheEntriesOfAnotherSchemeAreIgnored) {
    auto first = test::scan_collect(test::request_for({dir_.path()}));
    ASSERT_TRUE(first.result);
    ScanRequest again = test::request_for({dir_.path()});
    for (auto c : test::only<EventData::DigestCache>(test::data_of(first.events))) {
        // This is the tail of the current version string. It must not match, so versions are
        // compared as a whole.
        c.entry.digest_version = "partial-first-last-65536-v1";
        again.digest_cache.push_back(c.entry);
    }
    auto scanned = test::scan_collect(again);
    ASSERT_TRUE(scanned.result);
    EXPECT_EQ(scanned.result->cache_hits + scanned.result->partial_cache_hits, 0u);
    // Everything is computed and reported again: 8 partial and 7 full digests.
    EXPECT_EQ(test::only<EventData::DigestCache>(test::data_of(scanned.events)).size(), 15u);
}

TEST_F(Duplicates, AFileFailingTheFullPassIsSkippedAndLeavesItsGroup) {
    struct stat st {};
    ::lstat((dir_ / "a-b").c_str(), &st);
    // The hook below sees a status but no path, so the file is recognised by its inode.
    const std::uint64_t inode = st.st_ino;
    std::atomic<int> reads{0};
    // Two reads through the anchor per pass: the third is the full pass.
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status& s) {
            // The count is raised just for this file, because && stops at the first false
            // condition. From the third call on, the modified time is off by one and the identity
            // no longer matches the one from the walk.
            if (call == platform::fs::testing::StatusCall::beneath && s.inode == inode && ++reads >= 3) s.modified += 1;
        });
    auto scanned = test::scan_collect(test::request_for({dir_.path()}));
    ASSERT_TRUE(scanned.result);
    const auto events = test::data_of(scanned.events);
    EXPECT_EQ(test::reasons_for(events, dir_ / "a-b"),
              std::vector<std::string>{"File identity changed or is dataless"});
    std::size_t partial_for_it = 0;
    for (const auto& c : test::only<EventData::DigestCache>(events))
        partial_for_it += c.entry.identity.inode == inode && c.entry.full_digest.empty();
    // The partial digest was reported before the file failed, and it is not taken back.
    EXPECT_EQ(partial_for_it, 1u);
    const auto groups = groups_of(scanned.events);
    // "a/b" is left without a partner, and one file makes no group, so the big files are the
    // remaining one.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(member_paths(groups[0]).front(), dir_ / "e1");
    EXPECT_EQ(scanned.result->skipped, 1u);
    EXPECT_FALSE(scanned.result->coverage_complete);
}

TEST_F(Duplicates, CancellingDuringAPassSkipsTheRestAndEndsTheBatch) {
    Cancellation cancellation;
    std::atomic<int> reads{0};
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status&) {
            // Fires at the first status call of the hash passes, while the first file is being
            // read.
            if (call == platform::fs::testing::StatusCall::beneath && ++reads == 1) cancellation.cancel();
        });
    // With a single thread just one file is under way when the flag is set, which makes the count
    // of seven exact.
    auto scanned = test::scan_collect(test::request_for({dir_.path()}, 1), {}, cancellation);
    // Cancelling still gives a summary, marked as cancelled, and not an error.
    ASSERT_TRUE(scanned.result);
    const auto events = test::data_of(scanned.events);
    // The first file was past its last check of a short partial read; the
    // seven others meet the flag, and its group of one has no full pass.
    EXPECT_EQ(test::count_reason(events, "Cancelled"), 7u);
    EXPECT_EQ(test::only<EventData::Progress>(events).size(), 1u);
    // The finish is still the last event, with the single progress right before it.
    EXPECT_TRUE(std::holds_alternative<EventData::Progress>(events[events.size() - 2].value));
    EXPECT_TRUE(scanned.result->cancelled);
    EXPECT_FALSE(scanned.result->coverage_complete);
    EXPECT_EQ(scanned.result->skipped, 7u);
}

TEST_F(Duplicates, NoCandidatesGivesOneProgressAndTheSummary) {
    ScanRequest request = test::request_for({dir_.path()});
    // No file reaches this size, so nothing is a candidate for hashing.
    request.minimum_bytes = UINT64_MAX;
    auto scanned = test::scan_collect(request);
    ASSERT_TRUE(scanned.result);
    const auto events = test::data_of(scanned.events);
    // Keeps the subtractions from the size below from wrapping around.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], EventData{EventData::Phase{"duplicates"}});
    // The nine files count as processed although not a byte was read: the minimum size limits
    // hashing, not the walk.
    EXPECT_EQ(events[events.size() - 2], (EventData{EventData::Progress{9, 0}}));
    EXPECT_TRUE(std::holds_alternative<EventData::Finished>(events.back().value));
}

}  // namespace
}  // namespace ov_scan
