/*
 * Runs cleanup on findings in a temporary home and checks that files, events and stored history
 * tell the same story for each item. A test first makes findings, which records a snapshot of each
 * file, then may change the files or replace a hook in the settings, and then calls cleanup with
 * the ids. The hooks for owners, processes, the Trash move and saving the history are where
 * failures, swaps, cancels and crashes are planted. As the tests with save faults show, an entry
 * is saved before the move and again after it, and many checks rest on that order. The last tests
 * call the default Trash move directly.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <ov_json/record.hpp>

#include <platform/fs/testing.hpp>
#include <platform/process/process.hpp>

#include "files.hpp"
#include "moves.hpp"
#include "ov_native/records.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::text_of;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// These texts are compared whole with what the engine reports, so a change of wording there fails
// here.
constexpr const char* kManualReview = "This item requires manual review in its owning app";
constexpr const char* kStale = "Unknown or stale scan selection; scan again";
constexpr const char* kHistoryUnsaved =
    "Recovery history could not be saved; inspect original and Trash before continuing";

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        // The default Trash move does not create this folder, so without it no item could be
        // trashed.
        stdfs::create_directories(dir / ".Trash");
        engine.settings.emitter = [this](const nlohmann::json& event) {
            // Progress events are dropped so that tests can count events and look at their
            // position from the end.
            if (event["type"] != "progress") events.push_back(event);
        };
        // No owner and no process is reported as running, whatever runs on the test machine. Tests
        // that need one replace the provider.
        engine.settings.owners_provider = [] { return TextSet{}; };
        engine.settings.process_provider = []() -> Result<TextSet> { return TextSet{}; };
        // Set directly in place of a real scan. Cleanup refuses to run while this is empty, and
        // finding() adds its items under the same job.
        engine.scan_state.scan_job = "scan";
    }

    // A file or folder made a finding of the scan; answers its id.
    std::string finding(const std::string& relative, const std::string& action = "trash",
                        const std::optional<std::string>& owner = std::nullopt) {
        // A path that already exists is taken as it is, so a test can prepare a folder or special
        // content first. Otherwise the new file's text names its own path, which later shows which
        // file ended up where. The id is found by looking for the path among the findings; if
        // there is none, the test is marked failed and gets an empty id.
        const std::string path = dir / relative;
        if (!stdfs::exists(path)) write_file(path, "content of " + relative);
        EXPECT_TRUE(engine.add(path, relative, "Personal files", "Large", "review", owner, action, "scan"));
        for (const auto& [id, f] : engine.scan_state.findings)
            if (f.url == path) return id;
        ADD_FAILURE() << "no finding for " << relative;
        return {};
    }

    std::vector<nlohmann::json> of_type(const char* type) const {
        std::vector<nlohmann::json> out;
        for (const auto& event : events)
            if (event["type"] == type) out.push_back(event);
        return out;
    }

    // Gives the first match, or a null value when the item had no event. A test that cleans the
    // same id twice must clear events in between, or it reads the old outcome.
    nlohmann::json item_event(const std::string& id) const {
        for (const auto& event : of_type("itemComplete"))
            if (event["id"] == id) return event;
        return nullptr;
    }

    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a good result. After a failure the test goes on with an empty list.
    std::vector<OVHistorySession> sessions() {
        auto all = engine.history();
        EXPECT_TRUE(all) << all.error().description();
        return all.value_or(std::vector<OVHistorySession>{});
    }

    // Has to come before engine, whose initializer uses its path.
    TempDir dir;
    OVMacEngine engine{dir.path()};
    std::vector<nlohmann::json> events;
};

TEST_F(Cleanup, RefusalsComeBeforeAnything) {
    const std::string a = finding("a.txt");
    // Each case refuses the whole run. One unknown id is enough to stop the valid one beside it,
    // and a repeated id gets the same answer as an unknown one.
    const struct {
        std::vector<std::string> ids;
        bool confirmed;
        std::string scan_job;
        const char* expected;
    } cases[] = {
        {{a}, false, "scan", "Explicit confirmation is required"},
        {{a}, true, "", "Scan before cleanup"},
        {{a, a}, true, "scan", kStale},
        {{a, "file-unknown"}, true, "scan", kStale},
        {{"file-unknown", "file-unknown"}, true, "scan", kStale},
    };
    // Drops whatever was sent while a.txt was added, so the final check sees only what the refused
    // runs sent.
    events.clear();
    for (const auto& c : cases) {
        engine.scan_state.scan_job = c.scan_job;
        const auto result = engine.cleanup("J", c.ids, c.confirmed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description(), c.expected);
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(stdfs::exists(dir / "a.txt"));
    EXPECT_FALSE(stdfs::exists(engine.settings.history_directory));
}

// An empty selection is not an error: the run succeeds with zero totals and, as no session is
// written, its completion has no sessionId.
TEST_F(Cleanup, AnEmptyListGivesJustTheCompletion) {
    ASSERT_TRUE(engine.cleanup("J", {}, true));
    ASSERT_EQ(events.size(), 1u);
    const auto& done = events[0];
    EXPECT_EQ(done["type"], "complete");
    EXPECT_EQ(done["jobId"], "J");
    EXPECT_EQ(done["awaitingBytes"], 0);
    EXPECT_EQ(done["awaitingBytesKnown"], true);
    EXPECT_EQ(done["unverifiedAwaitingBytes"], 0);
    EXPECT_EQ(done["selectedVolumeIds"], nlohmann::json::array());
    EXPECT_EQ(done["mixedVolumes"], false);
    EXPECT_EQ(done["accountingScope"], "singleVolume");
    EXPECT_FALSE(done.contains("sessionId"));
    EXPECT_FALSE(done.contains("accountingNote"));
}

TEST_F(Cleanup, ATrashedItemIsRecordedAndLeavesTheFindings) {
    const std::string id = finding("Documents/report.pdf");
    // Read before the cleanup, because the finding is gone once its item is trashed.
    const auto measured = engine.scan_state.findings.at(id).snapshot->bytes;
    ASSERT_TRUE(engine.cleanup("J", {id}, true));
    // Compared as a whole object, so a reason on a successful item would fail the test.
    EXPECT_EQ(item_event(id), (nlohmann::json{{"jobId", "J"}, {"type", "itemComplete"}, {"id", id}, {"state", "trashed"},
                                              {"bytes", measured}}));
    EXPECT_FALSE(stdfs::exists(dir / "Documents/report.pdf"));
    EXPECT_EQ(text_of(dir / ".Trash/report.pdf"), "content of Documents/report.pdf");
    EXPECT_FALSE(engine.scan_state.findings.contains(id));

    const auto all = sessions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].kind.has_value());
    ASSERT_EQ(all[0].items.size(), 1u);
    const auto& item = all[0].items[0];
    EXPECT_EQ(item.state, "trashed");
    EXPECT_EQ(item.original, dir / "Documents/report.pdf");
    EXPECT_EQ(item.trash, dir / ".Trash/report.pdf");
    EXPECT_EQ(item.bytes, measured);
    // The stored identity has to be that of the object now in the Trash.
    EXPECT_EQ(item.trash_identity, OVIdentity::read(dir / ".Trash/report.pdf").value());
    const auto done = of_type("complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["sessionId"], all[0].id);
    EXPECT_EQ(done[0]["awaitingBytes"], measured);
    EXPECT_EQ(done[0]["mixedVolumes"], false);
}

// Each item also has an owner that is reported as running. If cleanup went on to the owner check,
// the reason would be a different one, so the text proves that it stopped early.
TEST_F(Cleanup, ItemsForManualReviewRunNoLaterCheck) {
    std::vector<std::string> ids;
    for (const char* action : {"guide", "none"}) ids.push_back(finding(std::string(action) + ".txt", action, "com.owner"));
    ids.push_back(finding("protected.txt", "trash", "com.owner"));
    // The tier is changed in the stored finding, since finding() makes each item with the tier
    // "review".
    engine.scan_state.findings.at(ids.back()).json["tier"] = "protected";
    ids.push_back(finding("unmeasured.txt", "trash", "com.owner"));
    // An item without a snapshot stands for one that was never measured.
    engine.scan_state.findings.at(ids.back()).snapshot.reset();
    engine.settings.owners_provider = [] { return TextSet{"com.owner"}; };  // 4.7 would refuse
    ASSERT_TRUE(engine.cleanup("J", ids, true));
    for (const auto& id : ids) {
        EXPECT_EQ(item_event(id)["state"], "skipped");
        EXPECT_EQ(item_event(id)["reason"], kManualReview);
        EXPECT_EQ(item_event(id)["bytes"], 0);
        EXPECT_TRUE(engine.scan_state.findings.contains(id));
    }
    EXPECT_FALSE(stdfs::exists(engine.settings.history_directory));
}

// Each item breaks one check, and all go through in one run, which also shows that a skipped item
// does not stop those after it.
TEST_F(Cleanup, ItemsThatFailACheckAreSkippedWithItsText) {
    const std::string edited = finding("edited.txt");
    // The text grows from 21 to 29 bytes, so the change shows in the size and not just in the
    // file's times.
    write_file(dir / "edited.txt", "edited after the scan, longer");
    // Both names exist before the finding is made. The file is therefore unchanged since then, and
    // the hard link is what refuses it.
    write_file(dir / "linked.txt", "x");
    ::link((dir / "linked.txt").c_str(), (dir / "linked-too.txt").c_str());
    const std::string linked = finding("linked.txt");
    const std::string lonely = finding("Copies/lonely.bin");
    // The other member of the group does not exist on disk, so lonely.bin is the last copy.
    engine.scan_state.duplicate_groups[dir / "Copies/lonely.bin"] = {dir / "Gone/keeper.bin", dir / "Copies/lonely.bin"};
    write_file(dir / "Both/one.bin", "same");
    write_file(dir / "Both/two.bin", "same");
    // The folder holds every copy of its group, so trashing it as one item would leave none.
    const std::string both = finding("Both");
    for (const char* name : {"Both/one.bin", "Both/two.bin"})
        engine.scan_state.duplicate_groups[dir / name] = {dir / "Both/one.bin", dir / "Both/two.bin"};
    write_file(dir / "Keep/a.bin", "ours");
    write_file(dir / "Keep/b.bin", "other");  // its content changed since the scan
    const std::string differs = finding("Keep/a.bin");
    // The group lists b.bin as a copy, but "ours" and "other" differ. A listed path is not enough:
    // its content has to match for it to count as the copy that stays.
    engine.scan_state.duplicate_groups[dir / "Keep/a.bin"] = {dir / "Keep/a.bin", dir / "Keep/b.bin"};
    const std::string original = finding("Movies/clip.mp4");
    // Marked as an inspected original but never validated, which is what the refusal is about.
    engine.scan_state.inspected_original_ids.insert(original);
    const std::string owned = finding("owned.txt", "trash", "com.running");
    engine.settings.owners_provider = [] { return TextSet{"com.running"}; };
    // The provider reports brew for the whole run, yet only the item under the Homebrew folder is
    // refused for it.
    const std::string building = finding("Homebrew/cache.tar");
    engine.settings.process_provider = []() -> Result<TextSet> { return TextSet{"brew"}; };

    const struct {
        std::string id;
        std::string reason;
    } cases[] = {
        {edited, "Files changed since the scan; scan again"},
        {linked, "Hard-linked files need manual review"},
        {lonely, "Keep at least one verified copy from each duplicate group"},
        {both, "Keep at least one verified copy from each duplicate group"},
        {differs, "Keep at least one verified copy from each duplicate group"},
        {original, "Compression original needs verified input matching before removal"},
        {owned, "Owning application is running"},
        {building, "brew is running. Stop related builds and scan again."},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(c.id);
    ASSERT_TRUE(engine.cleanup("J", ids, true));
    for (const auto& c : cases) {
        EXPECT_EQ(item_event(c.id), (nlohmann::json{{"jobId", "J"}, {"type", "itemComplete"}, {"id", c.id},
                                                     {"state", "skipped"}, {"bytes", 0}, {"reason", c.reason}}));
        // at() throws for an id that is no longer a finding, so this checks that both the finding
        // and its file are still there.
        EXPECT_TRUE(stdfs::exists(engine.scan_state.findings.at(c.id).url));
    }
    EXPECT_TRUE(stdfs::is_empty(dir / ".Trash"));
    EXPECT_FALSE(stdfs::exists(engine.settings.history_directory));
}

// A stored tool plan decides how an item is removed. The item with the action "trash" and a plan
// is handed to the tool, while the item with the action "tool" and no plan goes to the Trash like
// any other.
TEST_F(Cleanup, TheRoadFollowsThePlanNotTheAction) {
    const std::string tool_program = dir / "bin/npm";
    write_file(tool_program, "#!/bin/sh\nrm -rf '" + (dir / "Caches/tool-data/part") + "'\n");
    ::chmod(tool_program.c_str(), 0700);
    write_file(dir / "Caches/tool-data/part", std::string(100'000, 'p'));
    write_file(dir / "Caches/tool-data/kept", std::string(100'000, 'k'));
    write_file(dir / "Caches/gone/data", "data");
    const std::string partial = finding("Caches/tool-data", "trash");
    // A plan holds the tool's name, its program, the folder to clear and the identity of the
    // program file, which is read after the script is written and made executable.
    engine.scan_state.tool_plans[partial] = {"npm", tool_program, dir / "Caches/tool-data",
                                             OVIdentity::read(tool_program).value()};
    const std::string tool_without_plan = finding("Caches/gone", "tool");
    ASSERT_TRUE(engine.cleanup("J", {partial}, true));
    EXPECT_FALSE(stdfs::exists(engine.settings.history_directory)) << "a tool item alone writes no history";
    ASSERT_GE(events.size(), 3u);
    const auto& partial_events = events;
    // Counted from the end, because adding the findings may have sent events too. The last three
    // are the renewed finding of what is left, the item's outcome and the completion.
    EXPECT_EQ(partial_events[partial_events.size() - 3]["type"], "finding");
    EXPECT_EQ(partial_events[partial_events.size() - 3]["item"]["id"], partial);
    EXPECT_EQ(partial_events[partial_events.size() - 2]["state"], "partial");
    EXPECT_FALSE(of_type("complete")[0].contains("sessionId"));

    ASSERT_TRUE(engine.cleanup("K", {tool_without_plan}, true));
    EXPECT_EQ(item_event(tool_without_plan)["state"], "trashed");
    EXPECT_TRUE(stdfs::exists(dir / ".Trash/gone/data"));
}

// An inspected original can be trashed once its path and digest have been validated. When it is
// the only id in the run, the session is given a kind of its own.
TEST_F(Cleanup, ALoneInspectedOriginalMakesACompressionOriginalSession) {
    write_file(dir / "Movies/clip.mp4", "frames");
    const auto item = engine.inspect_video(dir / "Movies/clip.mp4");
    ASSERT_TRUE(item);
    const std::string id = (*item)["id"];
    const auto digest = engine.sha256(dir / "Movies/clip.mp4", "", false);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(engine.validate_compression_original(id, dir / "Movies/clip.mp4", *digest, ""));
    ASSERT_TRUE(engine.cleanup("J", {id}, true));
    EXPECT_EQ(item_event(id)["state"], "trashed");
    auto all = sessions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "compressionOriginal");

    // An ordinary file joins the selection. next.mp4 is inspected but not validated here, and the
    // test looks only at the session's kind, not at the state of that item.
    const std::string other = finding("other.txt");
    write_file(dir / "Movies/next.mp4", "frames");
    const auto next = engine.inspect_video(dir / "Movies/next.mp4");
    ASSERT_TRUE(next);
    ASSERT_TRUE(engine.cleanup("K", {(*next)["id"].get<std::string>(), other}, true));
    all = sessions();
    ASSERT_EQ(all.size(), 2u);
    // Searched for by its missing kind, so the test does not depend on the order in which history
    // lists the sessions.
    const auto without_kind = std::find_if(all.begin(), all.end(), [](const auto& s) { return !s.kind; });
    ASSERT_NE(without_kind, all.end()) << "with another id the session has no kind";
}

// Follows one item through a failure of each save around its move. A file may stay moved only if
// history has recorded it, or if putting it back would overwrite something.
TEST_F(Cleanup, SaveFaults) {
    const std::string first = finding("first.txt");
    const std::string second = finding("second.txt");
    int saves = 0;
    int failing = 1;
    // Fails just the save whose number equals failing and passes the others to the engine. The
    // counters are captured by reference, so setting them again below prepares the next run
    // without a new hook.
    engine.settings.session_writer = [&](const OVHistorySession& session) -> Result<void> {
        if (++saves == failing) return std::unexpected(OVError{"disk full"});
        return engine.save(session);
    };
    // The first save fails: nothing moves.
    ASSERT_TRUE(engine.cleanup("J", {first}, true));
    EXPECT_EQ(item_event(first)["reason"], "disk full");
    EXPECT_TRUE(stdfs::exists(dir / "first.txt"));

    // The second save fails: the item goes back, and the next save records
    // it as pending, not in the Trash.
    events.clear();
    saves = 0;
    failing = 2;
    // The first item was skipped in the run before and so is still a finding that can be selected.
    // Its save before the move succeeds and the one after it fails; the item that follows is saved
    // normally.
    ASSERT_TRUE(engine.cleanup("J", {first, second}, true));
    EXPECT_EQ(item_event(first)["state"], "skipped");
    EXPECT_EQ(item_event(first)["reason"], kHistoryUnsaved);
    EXPECT_EQ(text_of(dir / "first.txt"), "content of first.txt");
    EXPECT_EQ(item_event(second)["state"], "trashed");
    auto stored = engine.history();
    ASSERT_TRUE(stored);
    // One session only: the run whose first save failed left nothing in the history.
    ASSERT_EQ(stored->size(), 1u);
    ASSERT_EQ((*stored)[0].items.size(), 2u);
    EXPECT_EQ((*stored)[0].items[0].trash, "");
    // Either state is accepted, as both say that the file is not in the Trash.
    EXPECT_TRUE((*stored)[0].items[0].state == "pendingTrash" || (*stored)[0].items[0].state == "skipped")
        << (*stored)[0].items[0].state;
    EXPECT_EQ((*stored)[0].items[1].state, "trashed");

    // With a file planted at its place the item stays in the Trash.
    events.clear();
    saves = 0;
    const std::string third = finding("third.txt");
    engine.settings.session_writer = [&](const OVHistorySession& session) -> Result<void> {
        // The second save comes after the move, when the original place is empty. A file written
        // there at that moment blocks the way back.
        if (++saves == 2) {
            write_file(dir / "third.txt", "planted");
            return std::unexpected(OVError{"disk full"});
        }
        return engine.save(session);
    };
    ASSERT_TRUE(engine.cleanup("J", {third}, true));
    EXPECT_EQ(item_event(third)["state"], "trashed");
    // The state is "trashed" because the file really is there; the reason carries the failed save
    // along with it.
    EXPECT_EQ(item_event(third)["reason"], std::string("Moved to Trash, but recovery verification needs review: ") +
                                                  kHistoryUnsaved + ". Use Finder to inspect this item.");
    // Putting the item back must not overwrite what now stands at its place.
    EXPECT_EQ(text_of(dir / "third.txt"), "planted");
    EXPECT_EQ(text_of(dir / ".Trash/third.txt"), "content of third.txt");
}

// The path is the same before and after the swap, so only the identity taken at the scan can show
// that the wrong object was moved.
TEST_F(Cleanup, OnlyTheProvenObjectMayStayInTheTrash) {
    const std::string id = finding("swapped.txt");
    // A Trash move that, like a swap racing it, takes a decoy instead.
    engine.settings.trash_operation = [&](const std::string& path) -> Result<std::string> {
        // The checked file is moved aside, a decoy takes its name, and the decoy is what goes to
        // the Trash. The hook then reports success with a real location, so cleanup has to find
        // the mismatch by itself.
        stdfs::rename(path, dir / "elsewhere.txt");
        write_file(path, "decoy");
        stdfs::rename(path, dir / ".Trash/swapped.txt");
        return dir / ".Trash/swapped.txt";
    };
    ASSERT_TRUE(engine.cleanup("J", {id}, true));
    EXPECT_EQ(item_event(id)["state"], "skipped");
    EXPECT_EQ(item_event(id)["reason"], "The item or one of its folders changed since it was checked.");
    EXPECT_EQ(text_of(dir / "swapped.txt"), "decoy") << "what went in its stead came back";
    EXPECT_FALSE(stdfs::exists(dir / ".Trash/swapped.txt"));
    EXPECT_EQ(text_of(dir / "elsewhere.txt"), "content of swapped.txt");
    EXPECT_TRUE(engine.scan_state.findings.contains(id));
}

// Repeats the swap as a real race, with names changing while cleanup runs. Whatever the timing,
// the Trash may hold only the object that was scanned, and the decoy must survive with its
// content.
TEST_F(Cleanup, ASourceSwappedWithADecoyNeverLetsTheDecoyMove) {
    const std::string item = dir / "work/item.txt";
    const std::string decoy = dir / "work/decoy.txt";
    int trashed = 0;
    // Thousands of session files would make every round slower.
    engine.settings.session_writer = [](const OVHistorySession&) -> Result<void> { return {}; };
    for (int round = 0; round < 1000; ++round) {
        // Clears the findings of the round before, as each round scans newly written files.
        engine.reset_scan("scan");
        write_file(item, "item");
        write_file(decoy, "decoy");
        const std::string id = finding("work/item.txt");
        // The finding and both inodes are taken before the swapper starts, so it is certain which
        // object is the item and which the decoy.
        const auto proven = engine.scan_state.findings.at(id).snapshot->root.inode;
        const auto decoy_inode = OVIdentity::read(decoy).value().inode;
        test_support::NameSwapper swapper(item, decoy);
        events.clear();
        ASSERT_TRUE(engine.cleanup("J", {id}, true));
        // The names are left as the race ended, so the decoy may now be at either path.
        swapper.stop(/*restore=*/false);
        const std::string state = item_event(id)["state"];
        ASSERT_TRUE(state == "trashed" || state == "skipped") << state;
        // Each entry is checked and removed, so the next round starts with an empty Trash and
        // every entry seen belongs to its own round.
        for (const auto& entry : stdfs::directory_iterator(dir / ".Trash")) {
            ASSERT_EQ(OVIdentity::read(entry.path()).value().inode, proven) << "round " << round;
            EXPECT_EQ(text_of(entry.path()), "item");
            stdfs::remove(entry.path());
            ++trashed;
        }
        // The decoy is untouched at one of the two names.
        bool found = false;
        for (const auto* name : {&item, &decoy})
            if (auto here = OVIdentity::read(*name); here && here->inode == decoy_inode) {
                found = true;
                EXPECT_EQ(text_of(*name), "decoy");
            }
        ASSERT_TRUE(found) << "round " << round;
        // remove() only returns false for a name that does not exist, as happens when the item
        // went to the Trash.
        stdfs::remove(item);
        stdfs::remove(decoy);
    }
    // If every round were skipped, the checks inside the loop over the Trash would never run and
    // the test would prove nothing.
    EXPECT_GT(trashed, 0) << "some rounds must get through";
}

TEST_F(Cleanup, ACrashAnywhereLeavesEachFileOnceAndItsEntrySettled) {
    // Where the child dies: in the Trash move before or after its rename,
    // or right after the second save.
    const struct {
        const char* name;
        bool before_rename, after_rename, after_second_save;
        const char* settled;
    } cases[] = {
        {"before the rename", true, false, false, "skipped"},
        {"after the rename", false, true, false, "trashed"},
        {"after the second save", false, false, true, "trashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // History, Trash and findings are cleared for each case, so the single session found later
        // belongs to this crash.
        stdfs::remove_all(engine.settings.history_directory);
        stdfs::remove_all(dir / ".Trash");
        stdfs::create_directories(dir / ".Trash");
        engine.reset_scan("scan");
        const std::string id = finding("crash.txt");
        // The run happens in a child process that can die at a chosen point, while the parent
        // lives on to look at the disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int saves = 0;
            // A copy of the default move, taken before the hook is replaced, so the new hook can
            // still call it.
            const auto own = engine.settings.trash_operation;
            engine.settings.trash_operation = [&](const std::string& path) -> Result<std::string> {
                // _exit ends the child without running destructors, as a crash would. It also
                // keeps the child from cleaning up objects whose folder the parent still needs.
                if (c.before_rename) ::_exit(0);
                auto moved = own(path);
                if (c.after_rename) ::_exit(0);
                return moved;
            };
            engine.settings.session_writer = [&](const OVHistorySession& session) -> Result<void> {
                auto saved = engine.save(session);
                // The session is saved before the exit, so in this case the record of the finished
                // move is already on disk.
                if (++saves == 2 && c.after_second_save) ::_exit(0);
                return saved;
            };
            (void)engine.cleanup("J", {id}, true);
            ::_exit(1);  // the run was meant to end inside
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only the planned exits use status 0. A child that went through the whole run ends with 1
        // and fails here.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // A new engine on the same home knows nothing of the run except what is on disk. For the
        // crash after the rename, the saved entry dates from before the move, yet history() has to
        // report it as trashed because the file is found there.
        OVMacEngine restarted(dir.path());
        auto sessions = restarted.history();
        ASSERT_TRUE(sessions) << sessions.error().description();
        ASSERT_EQ(sessions->size(), 1u);
        ASSERT_EQ((*sessions)[0].items.size(), 1u);
        EXPECT_EQ((*sessions)[0].items[0].state, c.settled);
        const bool home = stdfs::exists(dir / "crash.txt");
        const bool trashed = stdfs::exists(dir / ".Trash/crash.txt");
        // For two booleans, "not equal" means exactly one is true: the file is neither lost nor
        // present twice.
        EXPECT_NE(home, trashed) << "exactly one copy, at its place or in the Trash";
        EXPECT_EQ(trashed, std::string(c.settled) == "trashed");
        if (home) stdfs::remove(dir / "crash.txt");
    }
}

// The cancel arrives while the first item is being checked. That item is reported as skipped; the
// run then ends with an error before the second item gets an event, and no completion is sent.
TEST_F(Cleanup, ACancelInsideAnItemSkipsItAndTheNextEndsTheRun) {
    // The Homebrew folder matters: it makes cleanup ask the process provider, which is where the
    // cancel is planted.
    const std::string first = finding("Homebrew/first.tar");
    const std::string second = finding("second.txt");
    engine.settings.process_provider = [&]() -> Result<TextSet> {
        engine.cancel("J");
        return TextSet{};
    };
    const auto result = engine.cleanup("J", {first, second}, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "Cancelled");
    EXPECT_EQ(item_event(first)["reason"], "Cancelled");
    EXPECT_EQ(item_event(second), nullptr);
    EXPECT_TRUE(of_type("complete").empty());
    EXPECT_TRUE(stdfs::exists(dir / "Homebrew/first.tar"));
}

TEST_F(Cleanup, SelectedVolumes) {
    // With the action "guide" the item is skipped and stays a finding, so the same id can be used
    // in several runs. The volumes reported are those of the selected items, not of the items
    // moved.
    const std::string here = finding("here.txt", "guide");
    std::optional<std::string> there;
    const auto shm = OVIdentity::read("/dev/shm");
    const auto home = OVIdentity::read(dir.path());
    std::optional<TempDir> shm_dir;  // a second volume where the machine has one
    if (shm && home && shm->device != home->device) {
        // If the second folder cannot be made, there stays empty and the test goes on with the
        // checks for one volume.
        try {
            shm_dir.emplace("tarnwell-cleanup", "/dev/shm");
        } catch (const std::runtime_error&) {
        }
        if (shm_dir) {
            const std::string shm_folder = shm_dir->path();
            write_file(shm_folder + "/there.txt", std::string(10'000, 't'));
            EXPECT_TRUE(engine.add(shm_folder + "/there.txt", "there", "Personal files", "r", "review", std::nullopt,
                                   "guide", "scan"));
            for (const auto& [id, f] : engine.scan_state.findings)
                if (f.url == shm_folder + "/there.txt") there = id;
        }
    }
    // Clears events first, so at(0) is the completion of this run; it throws if there is none.
    const auto completion = [&](const std::vector<std::string>& ids) {
        events.clear();
        EXPECT_TRUE(engine.cleanup("J", ids, true));
        return of_type("complete").at(0);
    };
    const std::uint64_t here_device = engine.scan_state.findings.at(here).snapshot->root.device;
    auto done = completion({here});
    EXPECT_EQ(done["selectedVolumeIds"], nlohmann::json::array({here_device}));
    EXPECT_EQ(done["mixedVolumes"], false);

    // When the volume of the accounting root cannot be read, even a single item in the home counts
    // as mixed.
    engine.settings.accounting_root = dir / "absent";
    done = completion({here});
    EXPECT_EQ(done["mixedVolumes"], true) << "an unreadable accounting root";
    EXPECT_EQ(done["accountingScope"], "primaryVolumeOnly");
    // Put back, so that mixed volumes in the part below come from the selected items alone.
    engine.settings.accounting_root = dir.path();

    if (there) {
        const std::uint64_t there_device = engine.scan_state.findings.at(*there).snapshot->root.device;
        // The second selection has one item on one volume and is still mixed, because that volume
        // is not the one of the accounting root.
        for (const auto& ids : {std::vector<std::string>{here, *there}, std::vector<std::string>{*there}}) {
            done = completion(ids);
            auto expected = nlohmann::json::array();
            // The set puts the device numbers in ascending order, the order the event must have.
            // With devices 5 and 30, the selection of both expects [5, 30], and that of the far
            // item alone [30].
            for (auto device : std::set<std::uint64_t>{here_device, there_device})
                if (ids.size() == 2 || device == there_device) expected.push_back(device);
            EXPECT_EQ(done["selectedVolumeIds"], expected);
            EXPECT_EQ(done["mixedVolumes"], true);
            EXPECT_EQ(done["accountingScope"], "primaryVolumeOnly");
            EXPECT_EQ(done["accountingNote"],
                      "Available storage is measured only on the displayed volume. Selected items on other volumes are "
                      "excluded from that observed change; bytes awaiting deletion are separate estimates.");
        }
    }
}

// A name taken in the Trash gets the next free number before its extension. With "report.txt" and
// "report 2.txt" there, the first round gives "report 3.txt"; that one is then taken too, so the
// second gives "report 4.txt".
TEST_F(Cleanup, TheDefaultTrashMoveTakesTheNextFreeName) {
    for (const char* name : {"report.txt", "report 2.txt", "notes"}) write_file(dir / (std::string(".Trash/") + name), "old");
    for (int round = 0; round < 2; ++round) {
        write_file(dir / "report.txt", "new " + std::to_string(round));
        const auto moved = move_to_trash(dir.path(), dir / "report.txt");
        ASSERT_TRUE(moved) << moved.error().description();
        EXPECT_EQ(*moved, dir / (round == 0 ? ".Trash/report 3.txt" : ".Trash/report 4.txt"));
    }
    // The "notes" in the Trash is a file and the one moved is a folder: a name counts as taken
    // whatever kind of object holds it.
    stdfs::create_directories(dir / "notes/inner");
    const auto folder = move_to_trash(dir.path(), dir / "notes");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, dir / ".Trash/notes 2");
    EXPECT_TRUE(stdfs::exists(dir / ".Trash/notes 2/inner"));
    EXPECT_EQ(text_of(dir / ".Trash/report.txt"), "old");

    // Without a Trash folder the move fails and the file stays where it was.
    stdfs::remove_all(dir / ".Trash");
    write_file(dir / "lost.txt", "lost");
    const auto missing = move_to_trash(dir.path(), dir / "lost.txt");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(stdfs::exists(dir / ".Trash")) << "no Trash folder is made";
    EXPECT_TRUE(stdfs::exists(dir / "lost.txt"));
}

// In all three cases something exists at the Trash path, so a test for existence alone would not
// be enough. The source must stay in place and nothing may arrive behind the link.
TEST_F(Cleanup, TheDefaultTrashMoveRefusesAnythingButTheUsersOwnTrashFolder) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& trash)> plant;
        // Set only for the case where the folder itself is ordinary and just its reported owner is
        // wrong.
        bool foreign = false;
    };
    const stdfs::path elsewhere = dir / "elsewhere";
    const std::vector<Case> cases = {
        {"a link to a folder", [&](const stdfs::path& trash) { stdfs::create_directory_symlink(elsewhere, trash); }},
        {"a file", [&](const stdfs::path& trash) { write_file(trash, "not a folder"); }},
        {"another user's folder", [&](const stdfs::path& trash) { stdfs::create_directory(trash); }, true},
    };
    for (const auto& c : cases) {
        const stdfs::path trash = dir / ".Trash";
        // remove_all deletes a link itself and not the folder it points to, so the cases do not
        // disturb each other.
        stdfs::remove_all(trash);
        stdfs::remove_all(elsewhere);
        stdfs::create_directory(elsewhere);
        c.plant(trash);
        // The file-system layer reports the Trash folder as owned by someone else.
        const auto trash_inode = OVIdentity::read(trash.string())->inode;
        // The owner is changed only in what the status call reports, as giving a folder to another
        // user would need special rights. Matching on the inode leaves every other file with its
        // real owner, and the provider stays active until the end of this pass.
        platform::fs::testing::ScopedStatusProvider owner([&](platform::fs::testing::StatusCall, platform::fs::Status& status) {
            if (c.foreign && status.inode == trash_inode) status.owner = platform::process::effective_user_id() + 1;
        });
        write_file(dir / "kept.txt", "kept");
        const auto moved = move_to_trash(dir.path(), dir / "kept.txt");
        ASSERT_FALSE(moved) << c.name;
        EXPECT_EQ(moved.error().description(), "Trash did not return a recovery location") << c.name;
        EXPECT_EQ(text_of(dir / "kept.txt"), "kept") << c.name;
        EXPECT_TRUE(stdfs::is_empty(elsewhere)) << c.name;
    }
}

// A file outside the home's volume goes to the folder for the current user under .Trashes at the
// top of its own volume. The test is skipped where /dev/shm is on the same device as the home or
// cannot be written.
TEST_F(Cleanup, TheDefaultTrashMoveUsesTheTrashOfAnotherVolume) {
    const auto shm = OVIdentity::read("/dev/shm");
    const auto home = OVIdentity::read(dir.path());
    if (!shm || !home || shm->device == home->device || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "/dev/shm is no second volume here";
    const std::string trashes = "/dev/shm/.Trashes/" + std::to_string(::geteuid());
    const bool made = !stdfs::exists(trashes);
    stdfs::create_directories(trashes);
    const TempDir far("tarnwell-trash", "/dev/shm");
    const std::string folder = far.path();
    write_file(folder + "/far.txt", "far");
    const auto moved = move_to_trash(dir.path(), folder + "/far.txt");
    ASSERT_TRUE(moved) << moved.error().description();
    // Only the start of the name is compared, since a "far.txt" already in that Trash would make
    // the move pick a numbered name.
    EXPECT_TRUE(moved->starts_with(trashes + "/far")) << *moved;
    EXPECT_EQ(text_of(*moved), "far");
    stdfs::remove(*moved);
    if (made) stdfs::remove_all("/dev/shm/.Trashes");
}

}  // namespace
