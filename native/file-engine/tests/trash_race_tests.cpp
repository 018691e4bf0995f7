// Cleanups and restores raced by another process's renames, killed at any
// instant, or run without the rights they need: whatever happens, only the
// proven object moves, and every file exists exactly once afterwards.

#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "files.hpp"
#include "moves.hpp"
#include "test_support/files.hpp"
#include "ov_native/records.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::text_of;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

constexpr int kRounds = 1000;
constexpr uid_t kNobody = 65534;  // the user the permission cases run as

// Uses lstat, so a link answers with its own inode and not its target's. A missing path gives 0. A
// rename within one filesystem keeps the inode, which is how the tests recognise an object
// wherever it ends up.
std::uint64_t inode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool is_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Gives each test a temporary home with an engine on it, and keeps the last item event and session
// id the engine sent. Tests call fresh_round() before planting files, then finding() to get the id
// that cleanup takes.
class TrashRaces : public ::testing::Test {
protected:
    void SetUp() override {
        // Both providers answer with an empty set, so the results do not depend on what happens to
        // run on the machine.
        engine.settings.owners_provider = [] { return TextSet{}; };
        engine.settings.process_provider = []() -> Result<TextSet> { return TextSet{}; };
        engine.settings.emitter = [this](const nlohmann::json& event) {
            if (event["type"] == "itemComplete") last_item = event;
            // Only a completion that carries a session id sets this; an empty session means no
            // such event has arrived since the last reset.
            if (event["type"] == "complete" && event.contains("sessionId")) session = event["sessionId"];
        };
    }

    void fresh_round() {
        // remove_all deletes a link without following it, so whichever of two swapped names is the
        // link at this point, its target is not emptied through it.
        for (const char* name : {"work", "alt", "outside", "elsewhere", ".Trash", ".Trash-link", "History"})
            stdfs::remove_all(dir / name);
        stdfs::create_directories(dir / ".Trash");
        stdfs::create_directories(dir / "work");
        engine.reset_scan("scan");
        // Cleared so that a round which sends no event cannot be judged by the previous round's
        // answer.
        last_item = nullptr;
        session.clear();
    }

    std::string finding(const std::string& path) {
        EXPECT_TRUE(engine.add(path, "item", "Personal files", "r", "review", std::nullopt, "trash", "scan"));
        for (const auto& [id, f] : engine.scan_state.findings)
            if (f.url == path) return id;
        // ASSERT macros need a function returning void, so this one records the failure and
        // returns an empty id.
        ADD_FAILURE() << "no finding for " << path;
        return {};
    }

    // The inodes of everything in the Trash; a link there fails the test.
    std::vector<std::uint64_t> trash_contents() {
        std::vector<std::uint64_t> out;
        for (const auto& entry : stdfs::directory_iterator(dir / ".Trash")) {
            EXPECT_FALSE(is_link(entry.path())) << entry.path();
            out.push_back(inode_of(entry.path()));
        }
        return out;
    }

    // Declared before the engine, which is built from its path and has to be destroyed before the
    // folder goes.
    TempDir dir;
    OVMacEngine engine{dir.path(), dir / "History"};
    nlohmann::json last_item;
    std::string session;
};

// Each round a rename races the cleanup of work/.../item.txt between its
// checks and its move.
TEST_F(TrashRaces, CleanupMovesOnlyTheProvenObject) {
    struct Race {
        const char* name;
        std::string item;  // relative to the temporary home
        std::function<void(TempDir&)> plant;
        // The two paths, relative to the home, that the swapper is given to exchange.
        std::pair<std::string, std::string> swapped;
        // Every planted object a round must leave as it was: path → content.
        std::vector<std::pair<std::string, std::string>> untouched;
    };
    const Race races[] = {
        {"the item swapped for a link to a victim", "work/item.txt",
         [](TempDir& d) {
             // If the cleanup followed the link, the victim outside would move or change; its
             // inode and content are checked after the round.
             write_file(d / "outside/victim.txt", "victim");
             stdfs::create_symlink(d / "outside/victim.txt", d / "work/link");
         },
         {"work/item.txt", "work/link"},
         {{"outside/victim.txt", "victim"}}},
        {"a parent swapped for a link to a look-alike tree", "work/sub/item.txt",
         [](TempDir& d) {
             // The look-alike has the same file name, so the item's full path still resolves while
             // the link is in place, but to the wrong object.
             write_file(d / "alt/sub/item.txt", "look-alike");
             stdfs::create_symlink(d / "alt/sub", d / "work/sub-link");
         },
         {"work/sub", "work/sub-link"},
         {{"alt/sub/item.txt", "look-alike"}}},
        {"the Trash folder swapped for a link", "work/item.txt",
         [](TempDir& d) {
             // An empty folder outside the Trash: a move that followed the link would leave the
             // item here.
             stdfs::create_directories(d / "elsewhere");
             stdfs::create_symlink(d / "elsewhere", d / ".Trash-link");
         },
         {".Trash", ".Trash-link"},
         {}},
    };
    // Reports success without writing anything, so these rounds keep no history and test the move
    // alone.
    engine.settings.session_writer = [](const OVHistorySession&) -> Result<void> { return {}; };
    for (const auto& race : races) {
        SCOPED_TRACE(race.name);
        int trashed = 0;
        for (int round = 0; round < kRounds; ++round) {
            fresh_round();
            write_file(dir / race.item, "item");
            race.plant(dir);
            const std::string id = finding(dir / race.item);
            // Taken before the swapper starts, while the path is certain to lead to the real item.
            const auto proven = inode_of(dir / race.item);
            std::vector<std::uint64_t> planted;
            for (const auto& [path, _] : race.untouched) planted.push_back(inode_of(dir / path));

            test_support::NameSwapper swapper(dir / race.swapped.first, dir / race.swapped.second);
            ASSERT_TRUE(engine.cleanup("J", {id}, true));
            // Stopped before the checks, because a name that still moved could show the item in
            // two places or in none.
            swapper.stop();

            const std::string state = last_item["state"];
            // Both answers are fine under a race; what matters is that the disk agrees with the
            // one given.
            ASSERT_TRUE(state == "trashed" || state == "skipped") << state;
            const auto inside = trash_contents();
            ASSERT_LE(inside.size(), 1u) << "round " << round;
            for (const auto inode : inside) ASSERT_EQ(inode, proven) << "round " << round;
            const bool home = inode_of(dir / race.item) == proven;
            // Comparing two bools for inequality is an exclusive or: it fails when the item is in
            // both places and also when it is in neither.
            ASSERT_NE(home, inside.size() == 1) << "round " << round << ": the item is in one place";
            ASSERT_EQ(inside.size() == 1, state == "trashed") << "round " << round;
            trashed += state == "trashed";
            for (std::size_t i = 0; i < race.untouched.size(); ++i) {
                // The inode shows that the planted object was not replaced, and the text below
                // that it was not written to.
                ASSERT_EQ(inode_of(dir / race.untouched[i].first), planted[i]) << "round " << round;
                ASSERT_EQ(text_of(dir / race.untouched[i].first), race.untouched[i].second);
            }
            // Exists only in the race on the Trash folder.
            if (stdfs::exists(dir / "elsewhere")) {
                ASSERT_TRUE(stdfs::is_empty(dir / "elsewhere")) << "round " << round;
            }
        }
        // If each round were skipped, the checks above would hold without a single move having
        // been tested.
        EXPECT_GT(trashed, 0) << "some rounds must get through";
    }
}

// The Trash folder is exchanged, over and over, with a folder of another
// user while item after item moves: each goes into the user's Trash or stays.
// Both folders are watched through descriptors, whatever their names now.
TEST_F(TrashRaces, TheTrashMoveNeverGoesIntoAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr int kMoves = 3000;
    const TempDir home("tw-trash-race", test_support::memory_tmp());
    const std::string trash = home / ".Trash", theirs = home / "theirs", item = home / "work/item.txt";
    for (const auto& folder : {trash, theirs, home / "work"}) stdfs::create_directories(folder);
    // Mode 0777 lets anyone write here, so permissions would not keep a move out; the owner is
    // what sets this folder apart.
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    // Opened before the swapping starts, while each name still leads to its own folder.
    const test_support::HeldFolder mine(trash), other(theirs);
    int trashed = 0;
    test_support::NameSwapper swapper(trash, theirs);
    for (int round = 0; round < kMoves; ++round) {
        write_file(item, "item");
        const auto proven = inode_of(item);
        const auto moved = move_to_trash(home.path(), item);
        // Checked before looking at the result, since neither a success nor a failure may leave
        // anything here.
        ASSERT_TRUE(stdfs::is_empty(other.path())) << "round " << round;
        if (moved) {
            // Only the file name is used: by now the folder part of the returned path may lead to
            // the other user's folder.
            const std::string name = stdfs::path(*moved).filename();
            ASSERT_EQ(inode_of(mine.path() + "/" + name), proven) << "round " << round;
            // Removed through the descriptor, so it is the right folder whatever its name, and the
            // Trash is empty again for the next round.
            ASSERT_EQ(::unlinkat(mine.fd(), name.c_str(), 0), 0);
            ++trashed;
        } else {
            // A refused move must leave the very same object in place, not a copy of it.
            ASSERT_EQ(inode_of(item), proven) << "round " << round << ": " << moved.error().description();
        }
    }
    EXPECT_GT(trashed, 0) << "some rounds must get through";
}

// Each round a recorded item goes back from the Trash while a rename races
// the restore.
TEST_F(TrashRaces, RestoreMovesBackOnlyTheRecordedObject) {
    struct Race {
        const char* name;
        std::string item;
        // Runs once the item is in the Trash, because the first race needs a decoy beside it
        // there.
        std::function<void(TempDir&)> plant;  // after the cleanup
        std::pair<std::string, std::string> swapped;
        std::vector<std::pair<std::string, std::string>> untouched;
        std::string never_filled;  // a folder that must stay empty
    };
    const Race races[] = {
        {"the trashed object swapped with a decoy", "work/item.txt",
         [](TempDir& d) { write_file(d / ".Trash/decoy.txt", "decoy"); },
         {".Trash/item.txt", ".Trash/decoy.txt"},
         {},
         ""},
        {"the original's folder swapped for a link to a look-alike", "work/sub/item.txt",
         [](TempDir& d) {
             // The look-alike folder starts empty, so a restore that followed the link would show
             // up as a file in it.
             stdfs::create_directories(d / "alt/sub");
             stdfs::create_symlink(d / "alt/sub", d / "work/sub-link");
         },
         {"work/sub", "work/sub-link"},
         {},
         "alt/sub"},
    };
    for (const auto& race : races) {
        SCOPED_TRACE(race.name);
        int restored = 0;
        for (int round = 0; round < kRounds / 2; ++round) {
            fresh_round();
            write_file(dir / race.item, "item");
            const std::string id = finding(dir / race.item);
            const auto proven = inode_of(dir / race.item);
            // This cleanup is not raced and has to succeed. It also writes the history that the
            // restore reads, so the session writer is not replaced here.
            ASSERT_TRUE(engine.cleanup("C", {id}, true));
            ASSERT_EQ(last_item["state"], "trashed") << last_item.dump();
            race.plant(dir);
            // Is 0 in the second race, which plants no decoy, and that switches off the decoy
            // checks below.
            const auto decoy = inode_of(dir / ".Trash/decoy.txt");

            test_support::NameSwapper swapper(dir / race.swapped.first, dir / race.swapped.second);
            auto counts = engine.restore(session, std::nullopt);
            swapper.stop();
            // A restore that moves nothing still succeeds; the refusal shows in its counts.
            ASSERT_TRUE(counts) << counts.error().description();

            const bool back = inode_of(dir / race.item) == proven;
            // The count has to match the disk: 1 only if the recorded object itself is back at its
            // original path.
            ASSERT_EQ((*counts)["restored"], back ? 1 : 0) << "round " << round;
            // Exactly one of the two places holds the object. Both races name their item item.txt,
            // so one Trash path serves for both.
            ASSERT_NE(back, inode_of(dir / ".Trash/item.txt") == proven) << "round " << round;
            if (decoy != 0) {
                ASSERT_EQ(inode_of(dir / ".Trash/decoy.txt"), decoy) << "round " << round;
                ASSERT_EQ(text_of(dir / ".Trash/decoy.txt"), "decoy");
            }
            if (!race.never_filled.empty()) {
                ASSERT_TRUE(stdfs::is_empty(dir / race.never_filled)) << "round " << round;
            }
            restored += back;
        }
        EXPECT_GT(restored, 0) << "some rounds must get through";
    }
}

// A child runs the operation and is killed after `delay`; answers whether it
// was still running then.
bool killed_after(std::chrono::microseconds delay, const std::function<void()>& operation) {
    // The child gets a copy of the engine's memory but shares the files, so its work shows on disk
    // while the parent's engine learns nothing of it.
    const pid_t child = ::fork();
    if (child == 0) {
        // _exit follows, which skips destructors and exit handlers; otherwise the child could
        // delete the temporary folder the parent still uses.
        operation();
        ::_exit(0);
    }
    // Counted from the fork in the parent, so the shortest delays may kill the child before the
    // operation has begun.
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    // A child that finished earlier stays a zombie until waitpid, so the kill cannot reach an
    // unrelated process that took over its number.
    int status = 0;
    ::waitpid(child, &status, 0);
    // True only if the signal ended the child; one that got as far as _exit(0) counts as not
    // interrupted.
    return WIFSIGNALED(status);
}

// Kills a cleanup or restore of several files at spread-out moments, then checks the disk through
// a newly built engine, as after a restart.
class KilledRuns : public TrashRaces {
protected:
    static constexpr int kFiles = 12;

    std::vector<std::string> plant_files() {
        fresh_round();
        std::vector<std::string> ids;
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = dir / ("work/file-" + std::to_string(i) + ".txt");
            // Each file has its own text, so it can be recognised by content even if it has
            // another name in the Trash.
            write_file(path, "content " + std::to_string(i));
            ids.push_back(finding(path));
        }
        return ids;
    }

    // After a restart's settling, every file is once at its place or in the
    // Trash, unchanged, and no entry is left pending.
    void expect_each_file_once(int round) {
        // Uses the same home and history as the killed run but none of its memory, so it knows
        // only what reached the disk. Its history is read before the files are counted, so the
        // count sees the settled state.
        OVMacEngine restarted(dir.path(), dir / "History");
        auto sessions = restarted.history();
        ASSERT_TRUE(sessions) << sessions.error().description();
        for (const auto& s : *sessions)
            for (const auto& item : s.items) EXPECT_NE(item.state, "pendingTrash") << "round " << round;
        std::map<std::string, int> seen;
        for (const char* folder : {"work", ".Trash"})
            for (const auto& entry : stdfs::directory_iterator(dir / folder)) seen[text_of(entry.path())]++;
        // Looking up a lost file creates its entry with 0, which fails here; a file present in
        // both folders gives 2.
        for (int i = 0; i < kFiles; ++i) EXPECT_EQ(seen["content " + std::to_string(i)], 1) << "round " << round << " file " << i;
        // The lookups above added any missing names, so a larger size means some file has a text
        // that was never planted, such as a half-written one.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles)) << "round " << round;
    }

    // Delays spread over twice the measured length of an unkilled run.
    std::vector<std::chrono::microseconds> instants(const std::function<void()>& run, int count) {
        const auto begun = std::chrono::steady_clock::now();
        // This is a real run in the parent and uses up the prepared files, so callers have to
        // prepare again before each round.
        run();
        const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
        std::mt19937 random(20261215);
        // A run of 3 ms gives delays from 0 to 6 ms, so about half should fall inside it. The
        // floor of 200 µs keeps some spread when the run is very short.
        std::uniform_int_distribution<long> spread(0, std::max<long>(2 * whole.count(), 200));
        std::vector<std::chrono::microseconds> out;
        for (int i = 0; i < count; ++i) out.emplace_back(spread(random));
        return out;
    }
};

TEST_F(KilledRuns, ACleanupKilledAtAnyInstantLeavesEachFileOnce) {
    auto ids = plant_files();
    const auto delays = instants([&] { (void)engine.cleanup("J", ids, true); }, 40);
    int interrupted = 0;
    for (std::size_t round = 0; round < delays.size(); ++round) {
        // Planted anew each round, as the last one moved files and the new scan replaces the
        // findings behind the old ids.
        ids = plant_files();
        interrupted += killed_after(delays[round], [&] { (void)engine.cleanup("J", ids, true); });
        expect_each_file_once(static_cast<int>(round));
    }
    // If each child had finished before its kill, the rounds would have shown nothing about
    // interruption.
    EXPECT_GT(interrupted, 0) << "some runs must die inside";
}

TEST_F(KilledRuns, ARestoreKilledAtAnyInstantLeavesEachFileOnce) {
    // The cleanup runs to its end in the parent, so the parent's engine receives the session id
    // that the forked child then restores.
    auto prepare = [&] {
        const auto ids = plant_files();
        EXPECT_TRUE(engine.cleanup("J", ids, true));
        EXPECT_FALSE(session.empty());
    };
    prepare();
    const auto delays = instants([&] { (void)engine.restore(session, std::nullopt); }, 40);
    int interrupted = 0;
    for (std::size_t round = 0; round < delays.size(); ++round) {
        // Also renews the session id, since the history of the previous round is removed along
        // with its files.
        prepare();
        interrupted += killed_after(delays[round], [&] { (void)engine.restore(session, std::nullopt); });
        expect_each_file_once(static_cast<int>(round));
    }
    EXPECT_GT(interrupted, 0) << "some runs must die inside";
}

// Runs `operation` as nobody in a child; answers what it wrote, or "" when
// the child could not run it.
std::string as_nobody(const std::function<std::string()>& operation) {
    std::string answer = test_support::run_unprivileged(operation);
    return test_support::child_failed(answer) ? std::string() : answer;
}

void own_tree(const std::string& root, uid_t uid) {
    ::lchown(root.c_str(), uid, uid);
    // The iterator does not visit the root itself, hence the separate call above. lchown changes a
    // link and not its target, so nothing outside the tree changes owner.
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) ::lchown(entry.path().c_str(), uid, uid);
}

// Runs the engine as an unprivileged user on folders that root has locked. It needs root both to
// give files away and to switch user.
class WithoutRights : public TrashRaces {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        // The providers and the emitter are set in the base class, whose SetUp does not run by
        // itself once it is overridden.
        TrashRaces::SetUp();
        fresh_round();
        ::chmod(dir.path().c_str(), 0755);
    }

    // A cleanup of `item` run as nobody; answers its item event.
    nlohmann::json cleanup_as_nobody(const std::string& item) {
        // The child's memory is lost when it ends, so the event travels back as JSON text.
        const std::string answer = as_nobody([&] {
            OVMacEngine mine(dir.path(), dir / "History");
            nlohmann::json event;
            mine.settings.owners_provider = [] { return TextSet{}; };
            mine.settings.process_provider = []() -> Result<TextSet> { return TextSet{}; };
            mine.settings.emitter = [&](const nlohmann::json& e) {
                // Replaces the whole object, while the next line adds to it; the session id
                // survives because the completion comes after the item's event.
                if (e["type"] == "itemComplete") event = e;
                if (e["type"] == "complete" && e.contains("sessionId")) event["session"] = e["sessionId"];
            };
            mine.reset_scan("scan");
            // An item that cannot be added gives an empty object, which has no state and so fails
            // the callers' checks on it.
            if (!mine.add(item, "item", "Personal files", "r", "review", std::nullopt, "trash", "scan"))
                return std::string("{}");
            const std::string id = mine.scan_state.findings.begin()->first;
            auto run = mine.cleanup("J", {id}, true);
            if (!run) event["error"] = run.error().description();
            return event.dump();
        });
        // An empty answer becomes a null value, which callers can tell from an event with
        // is_object().
        return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
    }
};

TEST_F(WithoutRights, ACleanupThatCannotMoveOrRecordMovesNothing) {
    struct Case {
        const char* name;
        const char* locked;  // made root's, mode 0755, once the rest is nobody's
    };
    const Case cases[] = {
        {"the item's folder is not writable", "work/locked"},
        {"the Trash is not writable", ".Trash"},
        {"the history folder is not writable", "History"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs as root, so it can also clear away the folder that the previous case locked.
        fresh_round();
        const std::string item = dir / "work/locked/item.txt";
        write_file(item, "item");
        // Made in advance so that it exists to be given away and, in the last case, locked.
        stdfs::create_directories(dir / "History");
        // Everything goes to nobody first, and then one folder goes back to root. With mode 0755
        // nobody can still read and enter that folder but not create or remove names in it, so
        // just one right is missing in each case.
        own_tree(dir.path(), kNobody);
        ::lchown((dir / c.locked).c_str(), 0, 0);
        ::chmod((dir / c.locked).c_str(), 0755);

        const auto event = cleanup_as_nobody(item);
        ASSERT_TRUE(event.is_object()) << "the child could not run";
        EXPECT_EQ(event.value("state", ""), "skipped") << event.dump();
        // The refusal has to come with a reason, whichever of the three folders was locked.
        EXPECT_FALSE(event.value("reason", "").empty());
        EXPECT_EQ(text_of(item), "item") << "the item stays in its place";
        EXPECT_TRUE(stdfs::is_empty(dir / ".Trash"));

        // Settled as root later, a recorded entry says the item stayed.
        OVMacEngine later(dir.path(), dir / "History");
        // A history without any session passes as well: only entries that were recorded are
        // checked.
        auto sessions = later.history();
        ASSERT_TRUE(sessions);
        for (const auto& s : *sessions)
            for (const auto& entry : s.items) EXPECT_EQ(entry.state, "skipped");
    }
}

TEST_F(WithoutRights, ARestoreIntoAFolderItCannotWriteLeavesTheItemInTheTrash) {
    const std::string item = dir / "work/dest/item.txt";
    write_file(item, "item");
    stdfs::create_directories(dir / "History");
    own_tree(dir.path(), kNobody);
    // All folders still belong to nobody here, so the cleanup has to succeed; only afterwards is
    // the destination locked.
    const auto event = cleanup_as_nobody(item);
    ASSERT_EQ(event.value("state", ""), "trashed") << event.dump();
    const std::string id = event.value("session", "");
    ASSERT_FALSE(id.empty());

    ::lchown((dir / "work/dest").c_str(), 0, 0);
    ::chmod((dir / "work/dest").c_str(), 0755);
    const std::string answer = as_nobody([&] {
        OVMacEngine mine(dir.path(), dir / "History");
        auto counts = mine.restore(id, std::nullopt);
        // An error gives an object that cannot equal the expected counts, so it fails the
        // comparison and is not mistaken for a child that did not run.
        return counts ? counts->dump() : std::string("{\"error\":true}");
    });
    ASSERT_FALSE(answer.empty()) << "the child could not run";
    // A destination that cannot be written is counted as one skipped item and not reported as an
    // error of the whole restore.
    EXPECT_EQ(nlohmann::json::parse(answer), (nlohmann::json{{"restored", 0}, {"skipped", 1}}));
    EXPECT_FALSE(stdfs::exists(item));
    EXPECT_EQ(text_of(dir / ".Trash/item.txt"), "item");

    OVMacEngine later(dir.path(), dir / "History");
    auto sessions = later.history();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    // The failed attempt must not mark the entry as restored or skipped, or the history would no
    // longer match the file in the Trash.
    EXPECT_EQ((*sessions)[0].items.at(0).state, "trashed") << "still restorable once the folder opens";
}

}  // namespace
