/*
 * Checks the engine's file hashing, its duplicate detection and the photo records it builds, using
 * real files under a ScanFixture home. Detection compares files of equal size by the digest of
 * their first MiB and then by that of their whole content, so many file sizes here sit just around
 * multiples of kMiB. The tests read the emitted findings through the fixture and then look into
 * scan_state, where candidates, digests and groups are kept between calls on one engine. Tests
 * that need a clean state build a new fixture, while the test of a second pass depends on the
 * state that the first one left.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <openssl/sha.h>
#include <ov_base/hex.hpp>

#include "scanner_fixture.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::bytes_read_so_far;
using ov_native::testing::ScanFixture;
using ov_native::testing::write_file;
using ov_native::testing::write_sized;
namespace stdfs = std::filesystem;

constexpr std::int64_t kMiB = 1'048'576;

// Hashes in one call to OpenSSL, as a reference independent of how the engine reads files in
// pieces.
std::string digest_of(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return ov_base::to_hex(std::span<const unsigned char>(digest, sizeof digest));
}

// Must match the engine's wording exactly, with the full path of the copy that is kept.
std::string reason(const std::string& keeper) {
    return "SHA-256 content matches " + keeper + ". Review both copies; file metadata may differ.";
}

TEST(Sha256, DigestsTheWholeFileOrItsFirstMebibyte) {
    ScanFixture f;
    // The size is no multiple of a MiB, so the last read is a short one, and the different ending
    // lies outside the first MiB. A whole digest that missed the tail, or a partial one that read
    // too far, would not match.
    const std::string path = f.home + "/data.bin";
    write_sized(path, 3 * kMiB + 5, 'q', "end");
    std::string data(3 * kMiB + 5, 'q');
    data.replace(data.size() - 3, 3, "end");
    EXPECT_EQ(f.engine.sha256(path, "", false).value(), digest_of(data));
    EXPECT_EQ(f.engine.sha256(path, "", true).value(), digest_of(data.substr(0, kMiB)));
    write_file(f.home + "/abc", "abc");
    EXPECT_EQ(f.engine.sha256(f.home + "/abc", "", false).value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    write_file(f.home + "/empty", "");
    EXPECT_EQ(f.engine.sha256(f.home + "/empty", "", false).value(), digest_of(""));
    // An empty job neither checks cancellation nor sends progress.
    EXPECT_TRUE(f.progress().empty());
    f.engine.cancel("");
    EXPECT_TRUE(f.engine.sha256(path, "", false).has_value());
}

TEST(Sha256, WithAJobReportsMebibytesAndStopsWhenCancelled) {
    ScanFixture f;
    const std::string path = f.home + "/data.bin";
    write_sized(path, 2 * kMiB + 1);
    ASSERT_TRUE(f.engine.sha256(path, "job", false).has_value());
    std::vector<std::string> labels;
    for (const auto& e : f.progress()) labels.push_back(e["label"]);
    // The file takes three reads: two full MiB and a single byte. Each one is reported, and the
    // last still says 2 MB because the label counts whole megabytes.
    EXPECT_EQ(labels, (std::vector<std::string>{"Verifying data.bin: 1 MB", "Verifying data.bin: 2 MB",
                                                "Verifying data.bin: 2 MB"}));
    // The cancellation is set before the call starts and still stops it, so it is remembered under
    // the job's name.
    f.engine.cancel("job");
    const auto cancelled = f.engine.sha256(path, "job", false);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().description(), "Cancelled");
}

TEST(Sha256, RefusesWhatIsNotAnEligibleRegularFile) {
    ScanFixture f;
    write_file(f.home + "/real", "content");
    stdfs::create_symlink(f.home + "/real", f.home + "/link");
    // This link stands in for a parent folder. The path's last component is then a regular file,
    // and the refusal has to come from looking at the components before it.
    stdfs::create_directory_symlink(f.home, f.dir / "home-link");
    write_file(f.home + "/.Trash/old", "content");
    stdfs::create_directories(f.home + "/folder");
    ASSERT_EQ(::mkfifo((f.home + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {f.home + "/link", "Symbolic links are not eligible for cleanup"},
        {f.dir / "home-link/real", "Symbolic links are not eligible for cleanup"},
        {f.home + "/.Trash/old", "Protected location"},
        {f.home, "Protected location"},
        {f.home + "/folder", "Cannot hash this file"},
        {f.home + "/fifo", "Cannot hash this file"},
        {f.home + "/missing", "Cannot inspect missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto digest = f.engine.sha256(c.path, "job", false);
        ASSERT_FALSE(digest.has_value()) << c.path;
        EXPECT_EQ(digest.error().description(), c.message) << c.path;
    }
}

// A FIFO renamed over the file between the identity read and the open must
// be refused at once: opened without O_NONBLOCK it would wait for a writer
// forever. Runs in a child that an alarm ends if the scan ever hangs.
TEST(Sha256, AFifoSwappedInNeverBlocks) {
    ScanFixture f;
    const std::string path = f.home + "/swap";
    // The loop runs in a forked child so that a hang ends only that process. The fork comes before
    // the swapper thread starts, because a child keeps just the thread that called fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            for (int i = 0; !stop; ++i) {
                // Building the file or FIFO under another name and renaming it makes each swap
                // atomic, so after the first one the path exists at every moment.
                const std::string next = path + ".next";
                if (i % 2 == 0) {
                    std::ofstream(next) << "content";
                } else {
                    ::mkfifo(next.c_str(), 0600);
                }
                ::rename(next.c_str(), path.c_str());
            }
        });
        int refused = 0;
        for (int i = 0; i < 20'000; ++i) {
            const auto digest = f.engine.sha256(path, "", false);
            if (!digest && digest.error().description() == "File changed while hashing") ++refused;
        }
        // The swapper is joined before _exit, which then skips the destructors and GoogleTest's
        // own shutdown, as those belong to the parent.
        stop = true;
        swapper.join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The alarm's signal ends a hung child, which then counts as signalled and not as exited.
    ASSERT_TRUE(WIFEXITED(status)) << "hashing hung on a FIFO (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DetectDuplicates, TwoCopiesGiveOneFindingForTheLaterPath) {
    ScanFixture f;
    const std::string root = f.home + "/Documents";
    const std::string a = root + "/a/copy.bin", b = root + "/b.bin";
    write_sized(b, kMiB + 10, 'd');  // written first: age does not choose the keeper
    write_sized(a, kMiB + 10, 'd');
    // The trailing slash on the root must not show up as a double slash in the paths compared
    // below.
    ASSERT_TRUE(f.engine.detect_duplicates(root + "/", "job", kMiB).has_value());
    const auto items = f.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["path"], b);
    EXPECT_EQ(items[0]["title"], "Duplicate: b.bin");
    EXPECT_EQ(items[0]["category"], "Exact duplicates");
    EXPECT_EQ(items[0]["reason"], reason(a));
    EXPECT_EQ(items[0]["tier"], "review");
    EXPECT_EQ(items[0]["action"], "trash");
    // The keeper is the path that sorts first: /a/copy.bin comes before /b.bin. Both paths map to
    // the same group, with the keeper at its front.
    const std::vector<std::string> group{a, b};
    EXPECT_EQ(f.engine.scan_state.duplicate_groups,
              (std::map<std::string, std::vector<std::string>>{{a, group}, {b, group}}));
    // A cached digest is stored with the identity its file had, so a later change to the file can
    // be noticed.
    EXPECT_EQ(f.engine.scan_state.digest_cache.at(a).first, OVIdentity::read(a).value());
}

TEST(DetectDuplicates, ThreeCopiesGiveTwoFindingsAndTheFirstPathKeeps) {
    ScanFixture f;
    const std::string root = f.home + "/Documents";
    // Written in an order other than the sorted one, which is c/b/a, m, z/older.
    for (const char* name : {"z/older", "m", "c/b/a"}) write_sized(root + "/" + name, kMiB, 'e');
    ASSERT_TRUE(f.engine.detect_duplicates(root, "job", kMiB).has_value());
    const auto found = f.by_path();
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.contains(root + "/m"));
    EXPECT_TRUE(found.contains(root + "/z/older"));
    EXPECT_EQ(f.engine.scan_state.duplicate_groups.at(root + "/m").front(), root + "/c/b/a");
    EXPECT_EQ(found.at(root + "/m")["reason"], reason(root + "/c/b/a"));
}

TEST(DetectDuplicates, SomeFilesNeverBecomeCandidates) {
    ScanFixture f;
    const std::string root = f.home + "/Documents";
    write_sized(root + "/small-1", kMiB - 1, 's');
    write_sized(root + "/small-2", kMiB - 1, 's');
    // Each rule has a size of its own, so the candidate map shows which one failed. Neither of two
    // hard links is listed under 2 MiB, and the symlink is missing under 3 MiB while its target
    // stays.
    write_sized(root + "/linked", 2 * kMiB, 'l');
    stdfs::create_hard_link(root + "/linked", root + "/linked-too");
    write_sized(root + "/target", 3 * kMiB, 't');
    stdfs::create_symlink(root + "/target", root + "/symlink");
    // These all share size and content, so one path let through by mistake would both join the
    // candidates and produce a duplicate. The upper-case APP suffix shows that package names are
    // matched without regard to case.
    write_sized(root + "/shown", 4 * kMiB, 'h');
    write_sized(root + "/.hidden", 4 * kMiB, 'h');
    write_sized(root + "/.folder/inside", 4 * kMiB, 'h');
    write_sized(root + "/Tool.APP/Contents/inside", 4 * kMiB, 'h');
    write_sized(root + "/Lib.framework/inside", 4 * kMiB, 'h');
    write_sized(root + "/.git/objects/pack", 4 * kMiB, 'h');
    ASSERT_TRUE(f.engine.detect_duplicates(root, "job", kMiB).has_value());
    EXPECT_TRUE(f.items().empty());
    EXPECT_TRUE(f.engine.scan_state.duplicate_groups.empty());
    EXPECT_EQ(f.engine.scan_state.duplicate_candidates,
              (std::map<std::int64_t, std::vector<std::string>>{{3 * kMiB, {root + "/target"}},
                                                                {4 * kMiB, {root + "/shown"}}}));

    // With a minimum of one byte, empty files are still no candidates.
    ScanFixture g;
    write_file(g.home + "/D/empty-1", "");
    write_file(g.home + "/D/empty-2", "");
    write_file(g.home + "/D/one-1", "1");
    write_file(g.home + "/D/one-2", "1");
    ASSERT_TRUE(g.engine.detect_duplicates(g.home + "/D", "job", 1).has_value());
    EXPECT_FALSE(g.engine.scan_state.duplicate_candidates.contains(0));
    // One pair gives two entries, since the map has a key for each path in a group.
    EXPECT_EQ(g.engine.scan_state.duplicate_groups.size(), 2u);
}

TEST(DetectDuplicates, ReadsWholeFilesOnlyWhenTheFirstMebibyteMatches) {
    const struct {
        const char* name;
        std::string tail_a, tail_b;  // the first MiB differs when these are longer than the rest
        bool first_mib_differs;
        std::uint64_t expected_bytes;
    } cases[] = {
        {"first MiB differs", "", "", true, 2 * kMiB},
        {"tail differs", "tail-a", "tail-b", false, 2 * kMiB + 2 * 3 * kMiB},
    };
    for (const auto& c : cases) {
        ScanFixture f;
        const std::string root = f.home + "/D";
        write_sized(root + "/a", 3 * kMiB, 'a', c.tail_a);
        write_sized(root + "/b", 3 * kMiB, c.first_mib_differs ? 'b' : 'a', c.tail_b);
        const std::uint64_t before = bytes_read_so_far();
        ASSERT_TRUE(f.engine.detect_duplicates(root, "job", kMiB).has_value()) << c.name;
        const std::uint64_t read = bytes_read_so_far() - before;
        EXPECT_GE(read, c.expected_bytes) << c.name;
        // The 64 KiB of slack leaves room for small reads that are not file content, yet is far
        // below the extra MiB that one needless read would cost.
        EXPECT_LT(read, c.expected_bytes + 64 * 1024) << c.name;
        EXPECT_TRUE(f.items().empty()) << c.name;
        EXPECT_TRUE(f.engine.scan_state.duplicate_groups.empty()) << c.name;
    }
}

TEST(DetectDuplicates, AFileChangedWhileHashedDropsOutSilently) {
    ScanFixture f;
    const std::string root = f.home + "/D";
    write_sized(root + "/a", 2 * kMiB, 'c');
    write_sized(root + "/b", 2 * kMiB, 'c');
    bool comparing_b = false;
    // Replaces the fixture's emitter to act in the middle of a scan, and still records every event
    // so that items() keeps working.
    f.engine.settings.emitter = [&](const nlohmann::json& e) {
        f.events.push_back(e);
        if (e["type"] != "progress") return;
        const std::string label = e["label"];
        if (label == "Comparing b") comparing_b = true;
        // Touched while its whole content is read: the identity moves on.
        if (comparing_b && label.starts_with("Verifying b")) {
            // Leaves the access time alone and moves only the modification time, so size and
            // content still match and the identity is the sole difference.
            const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ::utimensat(AT_FDCWD, (root + "/b").c_str(), times, 0);
        }
    };
    // The changed file does not fail the scan. It leaves the comparison, which leaves its partner
    // without a match, and its digest is not cached.
    ASSERT_TRUE(f.engine.detect_duplicates(root, "job", kMiB).has_value());
    EXPECT_TRUE(comparing_b);
    EXPECT_TRUE(f.items().empty());
    EXPECT_TRUE(f.engine.scan_state.duplicate_groups.empty());
    EXPECT_FALSE(f.engine.scan_state.digest_cache.contains(root + "/b"));
}

TEST(DetectDuplicates, AnExistingFindingWithASnapshotIsUpdatedInPlace) {
    ScanFixture f;
    const std::string root = f.home + "/Pictures";
    const std::string a = root + "/a.jpg", b = root + "/b.JPG", c = root + "/c.heic";
    for (const auto& path : {a, b, c}) write_sized(path, kMiB, 'p');
    ASSERT_TRUE(f.engine.add(b, "Blurry photo", "Photo review", "Blurred.", "recommended", std::nullopt, "trash", "job")
                    .has_value());
    const std::string b_id = f.items().at(0)["id"];
    // A finding without a snapshot does not count: c gets a finding of its own.
    f.engine.scan_state.findings["0-UNREAD"] =
        OVFinding{"0-UNREAD", c, std::nullopt, std::nullopt, {{"id", "0-UNREAD"}}};
    // Forgets the event from add, so by_path below sees only what the detection emits.
    f.events.clear();

    ASSERT_TRUE(f.engine.detect_duplicates(root, "job", 1).has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 2u);
    const auto& updated = found.at(b);
    // The update keeps the id, title, tier and action of the earlier finding and replaces its
    // category and reason. The digest and the members of the group are added.
    EXPECT_EQ(updated["id"], b_id);
    EXPECT_EQ(updated["title"], "Blurry photo");
    EXPECT_EQ(updated["tier"], "recommended");
    EXPECT_EQ(updated["action"], "trash");
    EXPECT_EQ(updated["category"], "Exact duplicates");
    EXPECT_EQ(updated["reason"], reason(a));
    const std::string digest = digest_of(std::string(kMiB, 'p'));
    EXPECT_EQ(updated["scores"], (nlohmann::json{{"sha256", digest}}));
    ASSERT_EQ(updated["members"].size(), 3u);
    // The kept copy has no finding, so its id is made from its path.
    EXPECT_EQ(updated["members"][0]["id"], "keep:" + a);
    EXPECT_EQ(updated["members"][1]["id"], b_id);
    // Looking up a member's id accepts a finding without a snapshot, unlike the choice of which
    // finding to update. This is why the member's id differs from that of the new finding for c.
    EXPECT_EQ(updated["members"][2]["id"], "0-UNREAD");  // the first finding of that path
    EXPECT_EQ(f.engine.scan_state.findings.at(b_id).json, updated);

    const auto& added = found.at(c);
    EXPECT_NE(added["id"], "0-UNREAD");
    EXPECT_EQ(added["title"], "Duplicate: c.heic");
    EXPECT_EQ(added["tier"], "review");
}

TEST(DetectDuplicates, ASecondPassOverAnotherRootFindsACopyFromTheFirst) {
    ScanFixture f;
    write_sized(f.home + "/A/original", 2 * kMiB, 'o');
    // One byte longer than the original, so the first pass has no two files of equal size and
    // finds nothing.
    write_sized(f.home + "/A/other", 2 * kMiB + 1, 'o');
    write_sized(f.home + "/B/copy", 2 * kMiB, 'o');
    ASSERT_TRUE(f.engine.detect_duplicates(f.home + "/A", "job", kMiB).has_value());
    EXPECT_TRUE(f.items().empty());
    ASSERT_TRUE(f.engine.detect_duplicates(f.home + "/B", "job", kMiB).has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 1u);
    // The original is outside the second root but remains a candidate from the first pass, and it
    // is the keeper because its path sorts first.
    EXPECT_EQ(found.begin()->first, f.home + "/B/copy");
    EXPECT_EQ(f.engine.scan_state.duplicate_groups.at(f.home + "/A/original"),
              (std::vector<std::string>{f.home + "/A/original", f.home + "/B/copy"}));

    // The same pass again reads nothing whole: both digests come from the cache.
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_TRUE(f.engine.detect_duplicates(f.home + "/B", "job", kMiB).has_value());
    // Only the first MiB of each file is read again, 2 MiB in all; hashing both files whole would
    // add another 4 MiB.
    EXPECT_LT(bytes_read_so_far() - before, 2 * kMiB + 64 * 1024);
}

TEST(DetectDuplicates, CancellationEndsTheWalk) {
    ScanFixture f;
    write_sized(f.home + "/D/a", kMiB);
    f.engine.cancel("job");
    const auto result = f.engine.detect_duplicates(f.home + "/D", "job", kMiB);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Cancelled");
    // Cancelling one job leaves others alone, and a root that does not exist counts as having no
    // files.
    EXPECT_TRUE(f.engine.detect_duplicates(f.home + "/missing", "other", kMiB).has_value());
}

TEST(PhotoMember, RecordsIdsThumbnailsBytesAndScores) {
    ScanFixture f;
    const std::string jpg = f.home + "/P/one.JPG", heic = f.home + "/P/two.heic", webp = f.home + "/P/three.WebP";
    write_file(jpg, "12345");
    write_file(heic, "123");
    write_file(webp, "1");
    f.engine.scan_state.photo_scores[heic] = 0.9;
    f.engine.scan_state.findings["ID-1"] = OVFinding{"ID-1", webp, std::nullopt, std::nullopt, {}};

    // With no id, preview or score given, the record falls back to an id made from the path, to
    // the photo itself as thumbnail and to a score of 0.5. The thumbnail rule ignores the case of
    // the extension.
    EXPECT_EQ(f.engine.photo_member(jpg, std::nullopt, std::nullopt, {}),
              (nlohmann::json{{"id", "keep:" + jpg},
                              {"title", "one.JPG"},
                              {"path", jpg},
                              {"thumbnailPath", jpg},
                              {"bytes", 5},
                              {"score", 0.5},
                              {"favorite", false},
                              {"reasons", nlohmann::json::array()}}));
    // A given id and preview win over the fallbacks, and the score comes from photo_scores.
    const auto given = f.engine.photo_member(heic, "MINE", "/previews/x.jpg", {"Blurred", "Dark"});
    EXPECT_EQ(given["id"], "MINE");
    EXPECT_EQ(given["thumbnailPath"], "/previews/x.jpg");
    EXPECT_EQ(given["score"], 0.9);
    EXPECT_EQ(given["reasons"], (nlohmann::json{"Blurred", "Dark"}));
    // A HEIC photo is not used as its own thumbnail, so without a preview the path is empty.
    EXPECT_EQ(f.engine.photo_member(heic, std::nullopt, std::nullopt, {})["thumbnailPath"], "");
    const auto found = f.engine.photo_member(webp, std::nullopt, std::nullopt, {});
    // An existing finding for the path supplies the id before the fallback made from the path is
    // used.
    EXPECT_EQ(found["id"], "ID-1");
    EXPECT_EQ(found["thumbnailPath"], webp);

    stdfs::remove(jpg);
    const auto deleted = f.engine.photo_member(jpg, std::nullopt, std::nullopt, {});
    // A deleted photo still gives a complete record of eight fields, with zero bytes in place of
    // an error.
    EXPECT_EQ(deleted["bytes"], 0);
    EXPECT_EQ(deleted["id"], "keep:" + jpg);
    EXPECT_EQ(deleted.size(), 8u);
}

}  // namespace
