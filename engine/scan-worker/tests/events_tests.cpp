/*
 * Tests EventSink through real descriptors: a pipe that is read back, a pipe whose reader is gone,
 * and /dev/null. The small helpers build events with fixed values so that whole lines can be
 * compared. Both ways of output are covered, write_event for a single event and encode followed by
 * write for prepared lines, along with the digest records a benchmark sink collects on the side.
 */
#include <ov_worker/events.hpp>

#include <ov_scan/records.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support.hpp"

namespace ov_worker {
namespace {

using ov_scan::EventData;
using ov_scan::FileIdentity;
using ov_scan::ScanEvent;
using ov_scan::ScanFile;

// The version, job ID and 12 ms are the same for each event, which is why the expected lines below
// can spell them out.
ScanEvent event(EventData::Variant data) { return ScanEvent{1, "job-7", 12, EventData{std::move(data)}}; }

// Just the inode varies, so two identities are equal exactly when their inodes are. The octal mode
// 0100644 appears in the output as decimal 33188, and the negative time checks that the sign is
// kept.
FileIdentity identity(std::uint64_t inode) {
    FileIdentity id;
    id.device = 2049;
    id.inode = inode;
    id.mode = 0100644;
    id.links = 1;
    id.size = 10;
    id.modified = -5;
    id.nanos = 7;
    return id;
}

// Runs `events` through a sink that writes into a pipe; answers the bytes.
struct Captured {
    std::string bytes;
    bool closed = false;
    bool cancelled = false;
};

// The events are all written before the first read, on one thread, so the pipe has to hold
// everything; it is enlarged because a full pipe would block the sink for good. The write end is
// closed before reading, which lets the read loop end at 0.
Captured capture(const std::vector<ScanEvent>& events) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // The sink is given this object, so a write failure inside it can be seen here afterwards.
    ov_scan::Cancellation cancellation;
    EventSink sink(fds[1], false, {}, cancellation);
    for (const auto& e : events) sink.write_event(e);
    ::close(fds[1]);
    Captured out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    out.closed = sink.closed();
    out.cancelled = cancellation.is_cancelled();
    return out;
}

// Compares exact bytes, so a change in key order, spacing or number format fails here even if the
// JSON still means the same.
TEST(EventLines, KeepTheFixedKeyOrderOnOneLineEach) {
    ScanEvent file = event(EventData::File{ScanFile{"/r/a", identity(3)}});
    // A group that arrives without members is written as it is; groups are dropped when removing a
    // bad name leaves too few members, as the next test shows.
    ScanEvent group = event(EventData::DuplicateGroup{"ab", {}, true});
    auto out = capture({file, group});
    EXPECT_EQ(
        out.bytes,
        "{\"protocolVersion\":1,\"jobId\":\"job-7\",\"elapsedMs\":12,\"type\":\"file\",\"file\":{\"path\":\"/r/a\","
        "\"identity\":{\"device\":2049,\"inode\":3,\"mode\":33188,\"links\":1,\"size\":10,\"modified\":-5,"
        "\"nanos\":7,\"changed\":0,\"changeNanos\":0,\"flags\":0}}}\n"
        "{\"protocolVersion\":1,\"jobId\":\"job-7\",\"elapsedMs\":12,\"type\":\"duplicateGroup\",\"digest\":"
        "\"ab\",\"members\":[],\"requiresCleanupRevalidation\":true}\n");
    EXPECT_FALSE(out.closed);
}

// A name that is not UTF-8 must never leave half a line behind; the entry is
// reported like any unreadable name and the scan goes on.
TEST(EventLines, NamesThatAreNotUtf8BecomeASkippedFolder) {
    // 0xE9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the name is
    // invalid.
    const std::string bad = "/r/sub/caf\xE9";
    // These are the scanner's own totals, made before the bad names are found out; the sink has to
    // correct them in the Finished line.
    ov_scan::ScanSummary summary;
    summary.files = 3;
    summary.skipped = 1;
    summary.duplicate_groups = 2;
    summary.coverage_complete = true;
    auto out = capture({
        event(EventData::File{ScanFile{bad, identity(1)}}),
        event(EventData::Directory{ScanFile{"/r/\xFF\xFE/deeper", identity(2)}}),
        event(EventData::Skipped{bad + "/x", "Permission denied (os error 13)", false}),
        event(EventData::DuplicateGroup{"d1", {ScanFile{"/r/a", identity(4)}, ScanFile{bad, identity(1)}}, true}),
        event(EventData::DuplicateGroup{
            "d2", {ScanFile{"/r/a", identity(4)}, ScanFile{"/r/b", identity(5)}, ScanFile{bad, identity(1)}}, true}),
        event(EventData::File{ScanFile{"/r/ok", identity(6)}}),
        event(EventData::Finished{summary}),
    });
    EXPECT_FALSE(out.closed);
    EXPECT_FALSE(out.cancelled);
    ASSERT_FALSE(out.bytes.empty());
    EXPECT_EQ(out.bytes.back(), '\n');

    // Parsing each line back shows that it is complete JSON and lets the test compare events
    // rather than text.
    std::vector<ScanEvent> lines;
    for (const auto& text : test::split_lines(out.bytes)) {
        auto parsed = ov_scan::read_event(text);
        ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
        lines.push_back(*parsed);
    }
    auto skipped = [](std::string path) {
        return EventData{EventData::Skipped{std::move(path), std::string(kUnsupportedEncoding), false}};
    };
    // Seven events give eight lines: "d1" shrinks to a skipped line alone, while "d2" gives a
    // skipped line and then the group with its two remaining members.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].data, skipped("/r/sub"));
    // The broken part is the middle component, so the folder reported is the one above it, not the
    // direct parent of "deeper".
    EXPECT_EQ(lines[1].data, skipped("/r"));
    // This entry was skipped already; its path is replaced by the folder, and its reason by the
    // encoding one.
    EXPECT_EQ(lines[2].data, skipped("/r/sub"));
    // The group left with one member is not a group any more.
    EXPECT_EQ(lines[3].data, skipped("/r/sub"));
    EXPECT_EQ(lines[4].data, skipped("/r/sub"));
    EXPECT_EQ(lines[5].data, (EventData{EventData::DuplicateGroup{
                                 "d2", {ScanFile{"/r/a", identity(4)}, ScanFile{"/r/b", identity(5)}}, true}}));
    EXPECT_EQ(lines[6].data, (EventData{EventData::File{ScanFile{"/r/ok", identity(6)}}}));
    const auto& final = std::get<EventData::Finished>(lines[7].data.value).summary;
    EXPECT_EQ(final.files, 3u);
    // The Skipped event does not add to the count, since the scanner's 1 already stands for it.
    EXPECT_EQ(final.skipped, 1u + 4u);  // the file, the folder, and the two group members
    // Of the scanner's two groups, "d1" was not written, so one is left.
    EXPECT_EQ(final.duplicate_groups, 1u);
    // The scanner said true, but names were left out of the output, so coverage cannot be called
    // complete.
    EXPECT_FALSE(final.coverage_complete);
    for (const auto& line : lines) EXPECT_EQ(line.job_id, "job-7");
}

// The path is cut before its first component that is not UTF-8, however deep it goes on. A bad
// name directly under the root gives "/" and not an empty string, and "ok\xC3" counts as bad as a
// whole because its last byte opens a sequence that never ends.
TEST(EventLines, ContainingFolderIsTheOneListingTheBadName) {
    struct Case {
        std::string path, folder;
    } cases[] = {
        {"/r/a/\xFF", "/r/a"},
        {"/r/\xFF/b/c", "/r"},
        {"/\xFF", "/"},
        {"/r/ok\xC3", "/r"},
    };
    for (const auto& c : cases) EXPECT_EQ(containing_folder(c.path), c.folder) << c.path;
}

// With the read end closed beforehand, the very first write fails. One failure must both mark the
// sink closed and cancel the scan.
TEST(EventLines, AFailedWriteClosesTheStreamAndCancelsTheScan) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Without this the failed write would raise SIGPIPE and end the test process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    ::close(fds[0]);
    ov_scan::Cancellation cancellation;
    ov_scan::FileIdentity known = identity(9);
    ov_scan::DigestCacheEntry cached{known, std::string(64, 'a'), "", std::string(ov_scan::kDigestVersion)};
    EventSink sink(fds[1], true, {cached}, cancellation);
    sink.write_event(event(EventData::Phase{"metadata"}));
    EXPECT_TRUE(sink.closed());
    EXPECT_TRUE(cancellation.is_cancelled());
    // Benchmark gathering goes on after the stream closed.
    sink.write_event(event(EventData::File{ScanFile{"/r/known", known}}));
    sink.write_event(event(EventData::File{ScanFile{"/r/other", identity(10)}}));
    // Inode 9 has a record in the cache the sink was given, so seeing that file collects it. Inode
    // 10 has none and leaves no trace.
    ASSERT_EQ(sink.collected().size(), 1u);
    EXPECT_EQ(sink.collected().at(known), cached);
    ::close(fds[1]);
}

// A file seen with a known identity first collects the cached record; a DigestCache event for the
// same identity then takes its place.
TEST(EventLines, GatheringKeepsTheLatestRecordOfEachIdentity) {
    ov_scan::Cancellation cancellation;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ov_scan::FileIdentity known = identity(9);
    ov_scan::DigestCacheEntry cached{known, std::string(64, 'a'), "", std::string(ov_scan::kDigestVersion)};
    // Has the same identity as `cached` and differs in its third value, so the comparisons can
    // tell which of the two was kept.
    ov_scan::DigestCacheEntry fresh{known, std::string(64, 'a'), std::string(64, 'b'),
                                    std::string(ov_scan::kDigestVersion)};
    EventSink sink(devnull, true, {cached}, cancellation);
    sink.write_event(event(EventData::File{ScanFile{"/r/known", known}}));
    EXPECT_EQ(sink.collected().at(known), cached);
    sink.write_event(event(EventData::DigestCache{fresh}));
    EXPECT_EQ(sink.collected().at(known), fresh);
    EXPECT_FALSE(sink.closed());
    ::close(devnull);
}

// The line with its elapsedMs value left out: the two ways stamp their own.
std::string without_elapsed(const std::string& line) {
    const std::string key = "\"elapsedMs\":";
    const auto at = line.find(key);
    // A line without the key is returned unchanged, so a missing elapsedMs still shows up as a
    // difference.
    if (at == std::string::npos) return line;
    auto end = at + key.size();
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // Drops the digits alone: "elapsedMs":12,"type" becomes "elapsedMs":,"type", so the key and
    // everything around it are still compared.
    return line.substr(0, at + key.size()) + line.substr(end);
}

// Sends each kind of event through the same sink twice, first with write_event and then with
// encode and write, and expects two equal lines apart from the elapsed time.
TEST(EventLines, EncodedWhereTheyAreMadeTheyMatchThePlainLinesByteForByte) {
    ov_scan::ScanSummary summary;
    summary.files = 2;
    // The quotes and the tab in the second path make both ways escape text.
    const ScanFile a{"/r/a", identity(3)}, b{"/r/b \"quoted\"\t", identity(4)};
    // Finished is missing on purpose: encode refuses it, as checked at the end of this test.
    const std::vector<EventData::Variant> kinds = {
        EventData::Phase{"metadata"},
        EventData::File{a},
        EventData::Directory{ScanFile{"/r/", identity(2)}},
        EventData::Skipped{"/r/x", "Permission denied (os error 13)", false},
        EventData::Snapshot{"/r/a", ov_scan::TreeSnapshot{identity(3), std::string(64, 'f'), 4096, 1},
                            ov_scan::ParentChain({ScanFile{"/", identity(1)}, ScanFile{"/r/", identity(2)}})},
        EventData::Snapshot{"/r/", ov_scan::TreeSnapshot{identity(2), std::string(64, 'e'), 0, 1}, {}},
        EventData::Progress{128, 0},
        EventData::DigestCache{
            ov_scan::DigestCacheEntry{identity(3), std::string(64, 'a'), "", std::string(ov_scan::kDigestVersion)}},
        EventData::DuplicateGroup{std::string(64, 'c'), {a, b}, true},
    };
    // The second job ID holds a quote and a backslash, so its escaping is compared as well.
    for (const std::string job : {"job-7", "a\"b\\"}) {
        for (const auto& kind : kinds) {
            const ScanEvent plain{1, job, 12, EventData{kind}};
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            ov_scan::Cancellation cancellation;
            EventSink sink(fds[1], false, {}, cancellation, job);
            sink.write_event(plain);
            EventData data{kind};
            ov_scan::EncodedLines lines;
            ASSERT_TRUE(sink.encode(data, lines)) << plain.data.value.index();
            EXPECT_EQ(data, EventData{kind}) << "the event is lent, not taken";
            // This clock starts now, while the plain event carries a fixed 12 ms, so the two
            // elapsed values need not agree.
            sink.write(lines, ov_scan::ScanClock(ov_scan::ScanClock::Clock::now()));
            ::close(fds[1]);
            // Both lines wait in the pipe until here; the write end is closed already, so reading
            // comes to an end.
            const auto got = test::split_lines(test::read_file("/dev/fd/" + std::to_string(fds[0])));
            ::close(fds[0]);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(without_elapsed(got[1]), without_elapsed(got[0]));
        }
    }

    // What the plain way must handle is not encoded: the summary, and text
    // that is not UTF-8; nothing of it is left behind.
    ov_scan::Cancellation cancellation;
    // The descriptor is invalid because encoding alone writes nothing.
    EventSink sink(-1, false, {}, cancellation, "job-7");
    ov_scan::EncodedLines lines;
    EventData finished{EventData::Finished{summary}};
    EventData bad{EventData::File{ScanFile{"/r/caf\xE9", identity(5)}}};
    EXPECT_FALSE(sink.encode(finished, lines));
    EXPECT_FALSE(sink.encode(bad, lines));
    // The refused file event must leave neither an entry nor partial text, or the next write would
    // send half a line.
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(lines.text.empty());
}

// Encoding has to gather the same records as write_event does: the cached one for a known file and
// each new digest record.
TEST(EventLines, EncodedLinesStillGatherTheBenchmarkCache) {
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ov_scan::Cancellation cancellation;
    const FileIdentity known = identity(9);
    const ov_scan::DigestCacheEntry cached{known, std::string(64, 'a'), "", std::string(ov_scan::kDigestVersion)};
    const ov_scan::DigestCacheEntry fresh{identity(11), std::string(64, 'b'), "", std::string(ov_scan::kDigestVersion)};
    EventSink sink(devnull, true, {cached}, cancellation, "job-7");
    ov_scan::EncodedLines lines;
    EventData events[] = {EventData{EventData::File{ScanFile{"/r/known", known}}},
                          EventData{EventData::File{ScanFile{"/r/other", identity(10)}}},
                          EventData{EventData::DigestCache{fresh}}};
    for (auto& e : events) ASSERT_TRUE(sink.encode(e, lines));
    EXPECT_EQ(lines.size(), 3u);
    // Three lines but two records: "/r/other" has inode 10, for which the sink was given no cached
    // digest.
    EXPECT_EQ(lines.kept.size(), 2u);
    sink.write(lines, ov_scan::ScanClock(ov_scan::ScanClock::Clock::now()));
    // After the write, the records kept beside the lines are found in the sink's collection under
    // their identities.
    ASSERT_EQ(sink.collected().size(), 2u);
    EXPECT_EQ(sink.collected().at(known), cached);
    EXPECT_EQ(sink.collected().at(identity(11)), fresh);
    ::close(devnull);
}

}  // namespace
}  // namespace ov_worker
