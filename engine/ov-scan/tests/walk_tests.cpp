/*
 * Runs the folder walk over real temporary trees and checks the events, summary and candidate
 * lists that come back. Tests that depend on event order use one thread; runs with several threads
 * are compared as sets or counts. Conditions a disk does not give on demand, such as a dataless
 * entry or a file swapped between two reads, are produced by a ScopedStatusProvider, which sees
 * each status result and may alter it or touch the disk. Checks that need lower rights or capped
 * memory run in a child process, which reports by returning a text, empty on success.
 */
#include <ov_scan/snapshot.hpp>
#include <ov_scan/walk.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "deep_chain.hpp"
#include "scan_support.hpp"

namespace ov_scan {
namespace {

using test::make_dir;
using test::TempDir;
using test::touch;
using test::write_file;

// Uses lstat, so a symlink gives its own inode and not that of its target. Status providers are
// handed a status without a path, and this number is how they recognise an entry. A failed read
// gives 0.
std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// The path must match exactly, trailing slash included: a walked root is reported as root() + "/",
// a subfolder without the slash.
bool has_directory_event(const std::vector<EventData>& events, const std::string& path) {
    for (const auto& d : test::only<EventData::Directory>(events))
        if (d.file.path == path) return true;
    return false;
}

// A set drops order and repeats, so runs with different numbers of threads can be compared.
std::set<std::string> snapshot_paths(const std::vector<EventData>& events) {
    std::set<std::string> out;
    for (const auto& s : test::only<EventData::Snapshot>(events)) out.insert(s.path);
    return out;
}

std::set<std::string> file_paths(const std::vector<EventData>& events) {
    std::set<std::string> out;
    for (const auto& f : test::only<EventData::File>(events)) out.insert(f.file.path);
    return out;
}

class Walk : public ::testing::Test {
protected:
    std::string root() const { return dir_.path(); }
    std::string at(const std::string& rel) const { return dir_ / rel; }
    TempDir dir_;
};

TEST_F(Walk, EmptyRootGivesItsDirectoryAndSnapshotOnly) {
    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result) << walked.result.error().text();
    ASSERT_EQ(walked.events.size(), 2u);
    auto* dir = std::get_if<EventData::Directory>(&walked.events[0].value);
    auto* snap = std::get_if<EventData::Snapshot>(&walked.events[1].value);
    // Both variants are checked before either pointer is used, as get_if gives null when the event
    // is of another kind.
    ASSERT_TRUE(dir && snap);
    EXPECT_EQ(dir->file.path, root() + "/");
    EXPECT_EQ(snap->path, root() + "/");
    EXPECT_EQ(snap->snapshot.count, 1u);
    EXPECT_EQ(snap->snapshot.bytes, 0u);
    EXPECT_EQ(snap->snapshot.root, dir->file.identity);
    // The chain above the root, "/" first.
    const auto parents = snap->parents.folders();
    // The temporary folder sits directly in /tmp, so two folders lie above it. Other tests here
    // rely on the same two leading links.
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents[0]->path, "/");
    EXPECT_EQ(parents[1]->path, "/tmp");
    const auto& s = walked.result->summary;
    EXPECT_EQ(s.directories, 1u);
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_TRUE(s.coverage_complete);
    // Only names found below a root are charged to this total, so an empty root costs nothing.
    EXPECT_EQ(s.metadata_bytes, 0u);
}

TEST_F(Walk, RootsThatCannotBeWalkedAreSkippedNotFailed) {
    make_dir(at("Library"));
    make_dir(at("Library/Mobile Documents"));
    make_dir(at("main"));
    make_dir(at("main/inner"));
    const std::string missing = at("missing");
    const std::string cloud = at("Library/Mobile Documents");
    // The last root lies inside the one before: its folder was already entered.
    auto walked = test::walk_collect(test::request_for({missing, cloud, at("main"), at("main/inner")}), 1);
    ASSERT_TRUE(walked.result) << walked.result.error().text();
    EXPECT_EQ(test::reasons_for(walked.events, missing),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(test::reasons_for(walked.events, cloud), std::vector<std::string>{std::string(kExcludedReason)});
    EXPECT_FALSE(has_directory_event(walked.events, missing));
    // The trailing slash tells the two ways in apart: inner would carry it if entered as a root,
    // and lacks it when reached from main. Together the two checks show that it was entered once,
    // as a subfolder.
    EXPECT_FALSE(has_directory_event(walked.events, at("main/inner") + "/"));
    EXPECT_TRUE(has_directory_event(walked.events, at("main/inner")));
    // Counts main and inner. The two roots that were skipped add no directory but do make the
    // coverage incomplete.
    EXPECT_EQ(walked.result->summary.directories, 2u);
    EXPECT_FALSE(walked.result->summary.coverage_complete);
}

TEST_F(Walk, SingleThreadRunsGiveIdenticalEvents) {
    for (int d = 0; d < 4; ++d) {
        make_dir(at("d" + std::to_string(d)));
        make_dir(at("d" + std::to_string(d) + "/sub"));
        for (int f = 0; f < 40; ++f) {
            write_file(at("d" + std::to_string(d) + "/f" + std::to_string(f)), test::pattern(f * 10, d));
            write_file(at("d" + std::to_string(d) + "/sub/g" + std::to_string(f)), "x");
        }
    }
    ::symlink("d0", at("link").c_str());
    auto first = test::walk_collect(test::request_for({root()}), 1);
    auto second = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(first.result && second.result);
    // /tmp above the tree is shared with other processes; its times may move.
    for (auto* events : {&first.events, &second.events}) {
        for (auto& e : *events)
            if (auto* s = std::get_if<EventData::Snapshot>(&e.value)) {
                std::vector<ScanFile> below;
                for (const auto* parent : s->parents.folders()) below.push_back(*parent);
                // Each chain starts with "/" and "/tmp", so dropping two links leaves only folders
                // of the test's own tree. For the root's snapshot nothing remains, and the chain
                // is rebuilt from an empty list.
                below.erase(below.begin(), below.begin() + 2);
                s->parents = ParentChain(below);
            }
    }
    EXPECT_EQ(first.events, second.events);
    EXPECT_EQ(first.result->summary, second.result->summary);
    // 320 files: progress at every 128th.
    EXPECT_EQ(test::only<EventData::Progress>(first.events).size(), 2u);

    // Several threads see the same things, in another order.
    auto parallel = test::walk_collect(test::request_for({root()}), 8);
    ASSERT_TRUE(parallel.result);
    EXPECT_EQ(parallel.result->summary, first.result->summary);
    EXPECT_EQ(snapshot_paths(parallel.events), snapshot_paths(first.events));
    EXPECT_EQ(file_paths(parallel.events), file_paths(first.events));
}

TEST_F(Walk, EventsOfAFolderComeBeforeItsSubfoldersAndItsSnapshotAfter) {
    make_dir(at("a"));
    make_dir(at("a/b"));
    write_file(at("a/one"), "1");
    write_file(at("a/b/two"), "2");
    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result);
    std::vector<std::string> order;
    for (const auto& e : walked.events) {
        if (auto* d = std::get_if<EventData::Directory>(&e.value)) order.push_back("dir " + d->file.path);
        if (auto* f = std::get_if<EventData::File>(&e.value)) order.push_back("file " + f->file.path);
        if (auto* s = std::get_if<EventData::Snapshot>(&e.value)) order.push_back("snap " + s->path);
    }
    // A folder's snapshot is built from those of its entries, so folder snapshots come out
    // innermost first, after everything below them. Files of a folder come before its subfolders,
    // which puts a/one ahead of a/b.
    const std::vector<std::string> expected = {
        "dir " + root() + "/", "dir " + at("a"),        "file " + at("a/one"),   "snap " + at("a/one"),
        "dir " + at("a/b"),    "file " + at("a/b/two"), "snap " + at("a/b/two"), "snap " + at("a/b"),
        "snap " + at("a"),     "snap " + root() + "/",
    };
    EXPECT_EQ(order, expected);
    // A file's snapshot carries the chain down to its own folder.
    for (const auto& s : test::only<EventData::Snapshot>(walked.events)) {
        if (s.path != at("a/b/two")) continue;
        const auto parents = s.parents.folders();
        // Counted from the end, because the chain begins with the folders above the root. The
        // length check keeps the subtractions from going below zero.
        ASSERT_GE(parents.size(), 3u);
        EXPECT_EQ(parents[parents.size() - 1]->path, at("a/b"));
        EXPECT_EQ(parents[parents.size() - 2]->path, at("a"));
        EXPECT_EQ(parents[parents.size() - 3]->path, root() + "/");
    }
}

TEST_F(Walk, HardLinksAreCountedOnceAndNeverCandidates) {
    // A folder's files come before its subfolders, so a/file is met first.
    make_dir(at("a"));
    make_dir(at("a/sub"));
    write_file(at("a/file"), "same bytes");
    ASSERT_EQ(::link(at("a/file").c_str(), at("a/sub/link").c_str()), 0);
    write_file(at("a/sub/single"), "same bytes");
    auto request = test::request_for({root()});
    // With no minimum size, these ten-byte files qualify as candidates by size, so what is missing
    // from the list below is missing because of its links.
    request.minimum_bytes = 0;
    auto walked = test::walk_collect(request, 1);
    ASSERT_TRUE(walked.result);
    // The inode shared by a/file and a/sub/link counts once, and a/sub/single is the second file.
    // The later name gets neither a file event nor a skip reason.
    EXPECT_EQ(walked.result->summary.files, 2u);
    EXPECT_EQ(test::reasons_for(walked.events, at("a/file")),
              std::vector<std::string>{"Hard-linked file has no independently reclaimable copy"});
    EXPECT_TRUE(test::reasons_for(walked.events, at("a/sub/link")).empty());
    EXPECT_FALSE(file_paths(walked.events).contains(at("a/sub/link")));
    // Neither folder nor the root is complete.
    const auto snaps = snapshot_paths(walked.events);
    EXPECT_FALSE(snaps.contains(at("a")));
    EXPECT_FALSE(snaps.contains(at("a/sub")));
    EXPECT_FALSE(snaps.contains(root() + "/"));
    // All three names have ten bytes of content, so they would share one size key. Only the file
    // with a single link is left in its list.
    ASSERT_EQ(walked.result->candidates.size(), 1u);
    ASSERT_EQ(walked.result->candidates.begin()->second.size(), 1u);
    EXPECT_EQ(walked.result->candidates.begin()->second[0].path, at("a/sub/single"));
}

TEST_F(Walk, EntriesLeftOutCarryTheirReasons) {
    make_dir(at("folder"));
    ::symlink("folder", at("link-to-folder").c_str());
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    make_dir(at("Pictures.photoslibrary"));
    // The byte 0xff cannot occur in valid UTF-8, so this name has no text form to put in an event.
    write_file(at(std::string("bad\xff") + "name"), "x");
    write_file(at("folder/.git"), "protected by name");
    write_file(at("folder/plain"), "kept");

    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {at("link-to-folder"), "Symlink excluded"},
        {at("pipe"), "Non-regular file excluded"},
        {at("Pictures.photoslibrary"), std::string(kExcludedReason)},
        // The name cannot be shown, so the folder is named.
        {root() + "/", "A filename has unsupported text encoding"},
    };
    // The whole list is compared, so an entry reported twice fails just as one reported with the
    // wrong reason does.
    for (const auto& c : cases) EXPECT_EQ(test::reasons_for(walked.events, c.path), std::vector{c.reason}) << c.path;
    EXPECT_FALSE(has_directory_event(walked.events, at("link-to-folder")));

    // A protected file is reported and counted, but is no candidate, gets no
    // snapshot and leaves its folder without one; it is not a skip.
    EXPECT_TRUE(file_paths(walked.events).contains(at("folder/.git")));
    EXPECT_TRUE(test::reasons_for(walked.events, at("folder/.git")).empty());
    const auto snaps = snapshot_paths(walked.events);
    EXPECT_FALSE(snaps.contains(at("folder/.git")));
    EXPECT_TRUE(snaps.contains(at("folder/plain")));
    EXPECT_FALSE(snaps.contains(at("folder")));
    for (const auto& [size, list] : walked.result->candidates)
        for (const auto& c : list) EXPECT_NE(c.path, at("folder/.git"));
    // The four skips are the four cases above. The two files are folder/.git and folder/plain,
    // since the protected one still counts.
    EXPECT_EQ(walked.result->summary.skipped, 4u);
    EXPECT_EQ(walked.result->summary.files, 2u);
}

TEST_F(Walk, DatalessEntriesAreSkippedBeforeAnythingElse) {
    write_file(at("cloud-file"), "x");
    ::symlink("cloud-file", at("cloud-link").c_str());
    const std::set<std::uint64_t> dataless = {inode_of(at("cloud-file")), inode_of(at("cloud-link"))};
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& st) {
            // The flag is set in the status the walk is about to use; the entries on disk stay
            // ordinary.
            if (dataless.contains(st.inode)) st.flags |= kDatalessFlag;
        });
    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result);
    // The link must give the iCloud reason and not "Symlink excluded", which shows that the flag
    // is looked at before the kind of entry.
    for (const auto& path : {at("cloud-file"), at("cloud-link")})
        EXPECT_EQ(test::reasons_for(walked.events, path),
                  std::vector<std::string>{"Stored in iCloud; size not reclaimable locally"});
}

TEST_F(Walk, UnreadableSubfolderIsSkippedWithTheSystemText) {
    make_dir(at("closed"), 0700);
    write_file(at("closed/inside"), "x");
    make_dir(at("open"));
    write_file(at("open/visible"), "x");
    ::chmod(root().c_str(), 0755);
    ::chmod(at("closed").c_str(), 0000);
    // Root may read anything, so the walk runs as an unprivileged user, on one
    // thread without the pool (no pool threads in a forked child).
    const std::string report = test_support::run_unprivileged([&]() -> std::string {
        ScanRequest request = test::request_for({root()});
        auto [sender, receiver] = event_channel();
        auto opened = open_absolute_with_parents(root());
        if (!opened) return "cannot open root: " + opened.error().text();
        auto anchor = std::make_shared<Anchor>();
        anchor->path = root();
        // The device number is read before the descriptor is moved into the anchor on the next
        // line; after that, opened no longer owns it.
        anchor->device = identity_fd(opened->descriptor.get())->device;
        anchor->descriptor = std::move(opened->descriptor);
        std::optional<TreeSnapshot> snap;
        {
            // The block ends the life of shared, and of the sender moved into it, before the
            // events are drained. Nothing reads the channel during the walk, so the events wait
            // there until the loop below.
            WalkShared shared(request, Cancellation{}, false, std::move(sender));
            auto walked = walk(shared, anchor, anchor->descriptor.get(), "", ParentChain(opened->parents));
            if (!walked) return "walk failed: " + walked.error().text();
            snap = *walked;
        }
        std::deque<EventData> queued;
        while (receiver.receive_all(queued)) {}
        std::vector<EventData> events(queued.begin(), queued.end());
        // A skipped folder is no error: the walk succeeds but yields an empty optional, since a
        // snapshot would claim the root was read whole.
        if (snap) return "root has a snapshot";
        auto reasons = test::reasons_for(events, at("closed"));
        if (reasons != std::vector<std::string>{"Permission denied (os error 13)"})
            return "closed folder reasons: " + std::to_string(reasons.size());
        if (has_directory_event(events, at("closed"))) return "closed folder was entered";
        if (!snapshot_paths(events).contains(at("open"))) return "sibling not walked";
        return "";
    });
    EXPECT_EQ(report, "");
}

TEST_F(Walk, MountPointIsAVolumeBoundary) {
    make_dir(at("inner"));
    make_dir(at("inner/mnt"));
    write_file(at("inner/kept"), "x");
    const std::string mnt = at("inner/mnt");
    bool mounted = ::mount("tarnwell-test", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
    // Saved at once, because later calls may overwrite errno.
    const int mount_error = errno;
    // Declared out here so that an injected provider outlives the block that creates it and is
    // still in place during the walk.
    std::optional<platform::fs::testing::ScopedStatusProvider> injected;
    if (!mounted) {
        // Without the right to mount, give the folder another device number.
        ASSERT_TRUE(mount_error == EPERM || mount_error == EACCES) << mount_error;
        const std::uint64_t ino = inode_of(mnt);
        // The inode is captured by value because the local variable is gone by the time the walk
        // calls the provider.
        injected.emplace([ino](platform::fs::testing::StatusCall, platform::fs::Status& st) {
            // An exclusive or with a nonzero number changes the device whatever it was, so the
            // folder cannot match its parent.
            if (st.inode == ino) st.device ^= 0x5a5a;
        });
    } else {
        write_file(mnt + "/on-other-volume", "x");
    }
    auto walked = test::walk_collect(test::request_for({root()}), 4);
    // Unmounted before the first assertion, since a failed ASSERT returns from the test and would
    // leave the volume mounted under the temporary folder.
    if (mounted) ::umount(mnt.c_str());
    ASSERT_TRUE(walked.result);
    EXPECT_EQ(test::reasons_for(walked.events, mnt), std::vector<std::string>{"Mounted-volume boundary"});
    EXPECT_FALSE(has_directory_event(walked.events, mnt));
    EXPECT_FALSE(file_paths(walked.events).contains(mnt + "/on-other-volume"));
    EXPECT_TRUE(file_paths(walked.events).contains(at("inner/kept")));
    EXPECT_FALSE(snapshot_paths(walked.events).contains(at("inner")));
}

// A file that vanishes or is replaced between its two reads is routine in a
// cache; the entry is skipped and the walk goes on.
TEST_F(Walk, FileVanishingOrReplacedBetweenReadsIsSkipped) {
    make_dir(at("cache"));
    write_file(at("cache/vanishes"), "a");
    write_file(at("cache/replaced"), "b");
    write_file(at("cache/replacement"), "c");
    write_file(at("cache/stays"), "d");
    const std::uint64_t vanishing = inode_of(at("cache/vanishes"));
    const std::uint64_t replaced = inode_of(at("cache/replaced"));
    const std::uint64_t replacement = inode_of(at("cache/replacement"));
    std::atomic<bool> vanished{false}, swapped{false};
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status& st) {
            // The provider gets the result of the first read, so a change made here lands between
            // that read and the next one. The exchange makes each change happen once, even if the
            // entry is read again or by another thread.
            if (call != platform::fs::testing::StatusCall::at) return;
            if (st.inode == vanishing && !vanished.exchange(true)) ::unlink(at("cache/vanishes").c_str());
            // Renaming over the old file leaves the name in place with another inode behind it, so
            // the second read succeeds but no longer matches the first.
            if (st.inode == replaced && !swapped.exchange(true))
                ::rename(at("cache/replacement").c_str(), at("cache/replaced").c_str());
        });
    (void)replacement;
    auto request = test::request_for({root()});
    auto scanned = test::scan_collect(request);
    ASSERT_TRUE(scanned.result) << scanned.result.error().text();
    const auto events = test::data_of(scanned.events);
    EXPECT_EQ(test::reasons_for(events, at("cache/vanishes")),
              std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(test::reasons_for(events, at("cache/replaced")),
              std::vector<std::string>{"File changed during enumeration"});
    EXPECT_TRUE(snapshot_paths(events).contains(at("cache/stays")));
    EXPECT_FALSE(snapshot_paths(events).contains(at("cache")));
    ASSERT_TRUE(std::holds_alternative<EventData::Finished>(scanned.events.back().data.value));
    EXPECT_FALSE(scanned.result->coverage_complete);
    // A lower bound, because the name cache/replacement disappears as well and may add a skip,
    // depending on the order of the listing.
    EXPECT_GE(scanned.result->skipped, 2u);
}

TEST_F(Walk, FileCreatedDuringListingMakesTheFolderIncomplete) {
    make_dir(at("busy"));
    write_file(at("busy/first"), "1");
    const std::uint64_t first = inode_of(at("busy/first"));
    std::atomic<bool> created{false};
    platform::fs::testing::ScopedStatusProvider provider(
        [&](platform::fs::testing::StatusCall call, platform::fs::Status& st) {
            // Adding a file alters the folder itself while its entries are being read. The
            // exchange keeps it to one new file however often the first is read.
            if (call == platform::fs::testing::StatusCall::at && st.inode == first && !created.exchange(true))
                touch(at("busy/late"));
        });
    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result);
    EXPECT_EQ(test::reasons_for(walked.events, at("busy")),
              std::vector<std::string>{"Directory changed during enumeration"});
    EXPECT_FALSE(snapshot_paths(walked.events).contains(at("busy")));
    // Being incomplete passes upwards: one folder without a snapshot leaves its parents without
    // one too.
    EXPECT_FALSE(snapshot_paths(walked.events).contains(root() + "/"));
}

TEST_F(Walk, MinimumSizeDecidesCandidatesAndListsAreInPathOrder) {
    make_dir(at("a"));
    write_file(at("a/b"), "xy");
    write_file(at("a-b"), "xy");
    touch(at("empty"));
    for (std::uint64_t minimum : {0u, 1u}) {
        auto request = test::request_for({root()});
        request.minimum_bytes = minimum;
        auto walked = test::walk_collect(request, 1);
        ASSERT_TRUE(walked.result);
        const auto& candidates = walked.result->candidates;
        // The empty file has size 0, so that key exists only when the minimum lets it in. With a
        // minimum of 1 the two-byte files are all that remain.
        EXPECT_EQ(candidates.contains(0), minimum == 0);
        ASSERT_TRUE(candidates.contains(2));
        ASSERT_EQ(candidates.at(2).size(), 2u);
        // /a/b before /a-b: components compare, not the whole text.
        EXPECT_EQ(candidates.at(2)[0].path, at("a/b"));
        EXPECT_EQ(candidates.at(2)[1].path, at("a-b"));
        EXPECT_EQ(candidates.at(2)[0].relative_path, "a/b");
    }
}

TEST(PathOrder, ComparesComponentsAsBytes) {
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"/a/b", "/a-b", true},    {"/a-b", "/a/b", false}, {"/a", "/a/b", true},      {"/a//b", "/a/b", false},
        {"/a/./b", "/a/b", false}, {"/B", "/a", true},      {"/a", "/\xc3\xa9", true}, {"/a/", "/a", false},
    };
    // A doubled slash, a dot component or a trailing slash must not make a path sort earlier. The
    // case with 0xc3 holds only if bytes compare as unsigned; as a signed char it would be
    // negative and come before 'a'.
    for (const auto& c : cases) EXPECT_EQ(path_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Exactly one limit event, whatever the number of threads.
class WalkLimitsTest : public ::testing::TestWithParam<std::size_t> {
protected:
    // Six folders of ten files each; the limits in the tests below are worked out from these
    // numbers.
    void SetUp() override {
        for (int d = 0; d < 6; ++d) {
            make_dir(dir_ / ("d" + std::to_string(d)));
            for (int f = 0; f < 10; ++f) write_file(dir_ / ("d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
        }
    }
    TempDir dir_;
};

TEST_P(WalkLimitsTest, VisitedSetBoundAtExactlyTheCountAndOnePast) {
    // The root, the six folders and the sixty files: 67 entries in the visited set. The other
    // limit is set to 1u << 30 in these calls so that it plays no part.
    const std::uint64_t pairs = 1 + 6 + 60;
    // At the bound the last folder stops before asking for another name.
    auto at_bound = test::walk_collect(test::request_for({dir_.path()}), GetParam(), WalkLimits{pairs, 1u << 30});
    ASSERT_TRUE(at_bound.result);
    EXPECT_EQ(test::count_reason(at_bound.events, kLimitReason), 1u);
    EXPECT_FALSE(at_bound.result->summary.coverage_complete);

    auto past = test::walk_collect(test::request_for({dir_.path()}), GetParam(), WalkLimits{pairs + 1, 1u << 30});
    ASSERT_TRUE(past.result);
    EXPECT_EQ(test::count_reason(past.events, kLimitReason), 0u);
    EXPECT_TRUE(past.result->summary.coverage_complete);

    // Ten is far below 67, so the walk stops with much of the tree unread. There is still one
    // event, however many threads run into the limit, and the root gets no snapshot.
    auto early = test::walk_collect(test::request_for({dir_.path()}), GetParam(), WalkLimits{10, 1u << 30});
    ASSERT_TRUE(early.result);
    EXPECT_EQ(test::count_reason(early.events, kLimitReason), 1u);
    EXPECT_TRUE(snapshot_paths(early.events).count(dir_.path() + "/") == 0);
}

TEST_P(WalkLimitsTest, MetadataBudgetBoundAtExactlyTheTotalAndOneBelow) {
    const std::uint64_t root_len = dir_.path().size();
    // Six folder names "dN" under the root, ten "fN" names in each.
    const std::uint64_t total = 6 * (2 * (2 + 0 + root_len) + 1024) + 60 * (2 * (2 + 2 + root_len) + 1024);
    auto exact = test::walk_collect(test::request_for({dir_.path()}), GetParam(), WalkLimits{1u << 30, total});
    ASSERT_TRUE(exact.result);
    EXPECT_EQ(test::count_reason(exact.events, kLimitReason), 0u);
    EXPECT_EQ(exact.result->summary.metadata_bytes, total);

    // One byte less is enough to set off the limit, so the budget may be used up exactly but not
    // exceeded.
    auto below = test::walk_collect(test::request_for({dir_.path()}), GetParam(), WalkLimits{1u << 30, total - 1});
    ASSERT_TRUE(below.result);
    EXPECT_EQ(test::count_reason(below.events, kLimitReason), 1u);
}

INSTANTIATE_TEST_SUITE_P(Threads, WalkLimitsTest, ::testing::Values(std::size_t{1}, std::size_t{8}));

// Runs `body` on a thread of its own with `stack_bytes` of stack.
void on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread{};
    // A lambda without captures converts to the plain function pointer that pthread_create needs.
    // The body travels through the void pointer and is cast back to const before it is called.
    auto run = [](void* raw) -> void* {
        (*static_cast<const std::function<void()>*>(raw))();
        return nullptr;
    };
    // Passing the address of the caller's function object works because the thread is joined
    // before this function returns.
    const int started = ::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
    ::pthread_attr_destroy(&attr);
    // Checked only after the attributes are destroyed, so they are released even when the thread
    // did not start.
    ASSERT_EQ(started, 0);
    ::pthread_join(thread, nullptr);
}

// Caps this process's address space at what it uses now plus `headroom`.
// Sanitizers reserve far more address space than they use: not capped there.
void cap_address_space([[maybe_unused]] std::uint64_t headroom) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The first number in statm is the process's total size in pages. If it cannot be read, this
    // stays 0 and the cap is the headroom alone.
    std::uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // With 50000 pages of 4096 bytes and 512 MiB of headroom, the cap is 204800000 + 536870912 =
    // 741670912 bytes. It stays in force for the whole process, so this is called in a child.
    const rlimit cap{pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + headroom, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
}

// A chain of folders deeper than a path may name, walked in a child whose
// address space is capped: each level holds one link of the parent chain,
// shared by its entries' events and its subfolders, so the chain ends with
// the limit event, never with an allocation failure or a stack overflow.
TEST_F(Walk, DeepChainEndsWithTheLimitEvent) {
    // Each level adds at least a slash and one character, so the deepest path has 6000 bytes or
    // more, beyond the 4096 that Linux accepts in one path.
    constexpr std::size_t kLevels = 3000;
    test::make_chain(root(), kLevels);
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::size_t stack_bytes;
        bool over_budget;  // else the stack ran short first
    };
    // Each case makes one bound tight and leaves the other at its usual value, so the test can
    // tell which of them ended the walk.
    const Case cases[] = {
        {"small budget", 4u << 20, kWalkStackBytes, true},
        {"short stack", WalkLimits{}.metadata_budget, 4u << 20, false},
    };
    for (const auto& c : cases) {
        const std::string report = test_support::run_in_child([&]() -> std::string {
            // Set before the thread is created, so the thread's stack has to fit into the headroom
            // as well.
            cap_address_space(512u << 20);
            std::string problem;
            on_thread_with_stack(c.stack_bytes, [&] {
                auto [sender, receiver] = event_channel();
                auto opened = open_absolute_with_parents(root());
                if (!opened) {
                    problem = "cannot open root";
                    return;
                }
                auto anchor = std::make_shared<Anchor>();
                anchor->path = root();
                anchor->device = identity_fd(opened->descriptor.get())->device;
                anchor->descriptor = std::move(opened->descriptor);
                const ScanRequest request = test::request_for({root()});
                std::uint64_t directories = 0, metadata_bytes = 0;
                // Caught on this thread, because an exception leaving a thread's start function
                // would end the process before it could report anything.
                try {
                    WalkShared shared(request, Cancellation{}, false, std::move(sender),
                                      WalkLimits{1u << 30, c.budget});
                    auto walked = walk(shared, anchor, anchor->descriptor.get(), "", ParentChain(opened->parents));
                    if (!walked)
                        problem = "walk failed: " + walked.error().text();
                    else if (*walked)
                        problem = "the chain was walked whole";
                    // The counters belong to shared, which dies at the end of this block, so they
                    // are copied out first.
                    directories = shared.directories.load();
                    metadata_bytes = shared.metadata_bytes.load();
                } catch (const std::bad_alloc&) {
                    problem = "allocation failure";
                    return;
                }
                std::deque<EventData> events;
                while (receiver.receive_all(events)) {}
                std::vector<EventData> all(events.begin(), events.end());
                // Each check runs only while no problem has been noted, so the text that comes
                // back names the first one.
                if (problem.empty() && test::count_reason(all, kLimitReason) != 1) problem = "no single limit event";
                // With the root, the whole chain has 3001 folders. A count above 3000 therefore
                // means that neither bound stopped the walk.
                if (problem.empty() && directories > kLevels) problem = "every level was entered";
                // The total goes over the budget when the budget ended the walk and stays within
                // it when the stack did, so this comparison must agree with the case.
                if (problem.empty() && (metadata_bytes > c.budget) != c.over_budget)
                    problem = "stopped by the other bound";
            });
            return problem;
        });
        // A failure here does not leave the test, so the next case still runs and the chain is
        // removed afterwards.
        EXPECT_EQ(report, "") << c.name;
    }
    test::remove_chain(root());
}

// Every snapshot event names the folders above it as they were listed: the
// root's own parents, then each folder's directory event, outermost first,
// written exactly as a list of scanned files.
TEST_F(Walk, SnapshotParentsAreTheFoldersAboveInOrder) {
    std::string folder = root();
    for (int level = 0; level < 40; ++level) {
        folder += "/l" + std::to_string(level);
        make_dir(folder);
        write_file(folder + "/f", "x");
    }
    auto walked = test::walk_collect(test::request_for({root()}), 1);
    ASSERT_TRUE(walked.result);
    const auto snapshots = test::only<EventData::Snapshot>(walked.events);
    const auto directories = test::only<EventData::Directory>(walked.events);
    // Forty folders, forty files and the root each give a snapshot, which makes 81. The folders
    // and the root give the 41 directory events.
    ASSERT_EQ(snapshots.size(), 81u);
    ASSERT_EQ(directories.size(), 41u);

    const auto root_snapshot =
        std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& s) { return s.path == root() + "/"; });
    ASSERT_NE(root_snapshot, snapshots.end());
    std::vector<ScanFile> above_root;
    for (const auto* parent : root_snapshot->parents.folders()) above_root.push_back(*parent);
    ASSERT_EQ(above_root.size(), 2u);  // "/" and "/tmp"

    for (const auto& s : snapshots) {
        // With one thread, a folder's directory event comes before those of its subfolders, so
        // appending matches in event order builds the list outermost first.
        std::vector<ScanFile> expected = above_root;
        for (const auto& d : directories) {
            // The root already ends in a slash and must not get a second. For the others the slash
            // keeps folder l1 from matching a path that goes through a folder named l10.
            const std::string prefix = d.file.path.ends_with('/') ? d.file.path : d.file.path + "/";
            // The root's own path starts with its prefix, so the inequality is what keeps it from
            // being listed as its own parent.
            if (s.path != d.file.path && s.path.starts_with(prefix)) expected.push_back(d.file);
        }
        EXPECT_EQ(ov_json::write(s.parents), ov_json::write(expected)) << s.path;
        EXPECT_EQ(s.parents, ParentChain(expected)) << s.path;
    }
}

TEST_F(Walk, CancellationStopsTheWalkWithoutError) {
    for (int d = 0; d < 20; ++d) {
        make_dir(at("d" + std::to_string(d)));
        for (int f = 0; f < 20; ++f) touch(at("d" + std::to_string(d) + "/f" + std::to_string(f)));
    }
    for (std::size_t threads : {1u, 8u}) {
        // A fresh object each round, since the one from the round before has already been
        // cancelled.
        Cancellation cancellation;
        std::atomic<int> reads{0};
        // Raised from inside the walk, after a few dozen entries were read.
        platform::fs::testing::ScopedStatusProvider provider(
            [&](platform::fs::testing::StatusCall, platform::fs::Status&) {
                // The provider may run on several threads at once. The atomic increment gives each
                // read its own number, so exactly one of them sees 40.
                if (++reads == 40) cancellation.cancel();
            });
        auto scanned = test::scan_collect(test::request_for({root()}, threads), {}, cancellation);
        ASSERT_TRUE(scanned.result) << scanned.result.error().text();
        const auto events = test::data_of(scanned.events);
        EXPECT_TRUE(scanned.result->cancelled);
        EXPECT_FALSE(scanned.result->coverage_complete);
        // The full tree has 21 folders with the root and 400 files. Staying below both shows that
        // the walk really stopped early.
        EXPECT_LT(scanned.result->directories, 21u) << threads;
        EXPECT_LT(scanned.result->files, 400u) << threads;
        EXPECT_FALSE(snapshot_paths(events).contains(root() + "/"));
        // The duplicates phase still starts, but no batch runs.
        ASSERT_GE(events.size(), 2u);
        // The size check above keeps this index from wrapping around. The last two events must be
        // the phase and then Finished, even after a cancelled walk.
        auto* phase = std::get_if<EventData::Phase>(&events[events.size() - 2].value);
        ASSERT_TRUE(phase);
        EXPECT_EQ(phase->phase, "duplicates");
        EXPECT_TRUE(std::holds_alternative<EventData::Finished>(events.back().value));
    }
}

}  // namespace
}  // namespace ov_scan
