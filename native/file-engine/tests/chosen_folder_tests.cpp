/*
 * Runs scans in a temporary home folder and checks the events they send and the state they leave
 * in the engine. The fixture's emitter appends each event to one list, so a test lays out its
 * files, starts a scan and then compares that list with scan_state and settings. Three kinds of
 * run are covered: a folder picked by the user, the home sequence when no folder is given, and the
 * analysis of one location. A test that scans more than once has to clear old events or findings
 * first, or the earlier run would show up in its checks.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
using ov_native::testing::allocated;
using test_support::TempDir;
using ov_native::testing::write_file;

class ChosenFolder : public ::testing::Test {
protected:
    // The home folder has to exist before the engine is built on it. With an empty set of owners
    // the result does not depend on which applications run on the test machine.
    void SetUp() override {
        ::mkdir((dir / "home").c_str(), 0700);
        engine = std::make_unique<OVMacEngine>(dir / "home");
        engine->settings.owners_provider = [] { return TextSet{}; };
        engine->settings.emitter = [this](const json& event) { events.push_back(event); };
    }
    // Keeps the order of sending and any repeats, so a test can compare the whole sequence or just
    // its first label.
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e["type"] == "progress") out.push_back(e["label"]);
        return out;
    }

    // Declared before engine, so it is constructed first and destroyed after it.
    TempDir dir;
    std::unique_ptr<OVMacEngine> engine;
    std::vector<json> events;
};

TEST_F(ChosenFolder, EachEntryInPathOrderThenTheDuplicates) {
    const std::string work = dir / "home/Work";
    // Written out of order on purpose. By byte value '.' comes before 'A', 'A' before 'b' and 'b'
    // before "deep", which is the order expected below.
    for (const char* name : {"b", "A", ".hidden"}) write_file(work + "/" + name, std::string(100, 'x'));
    const std::string big(1 << 20, 'z');
    write_file(work + "/deep/one.bin", big);
    write_file(work + "/deep/two.bin", big);
    ASSERT_TRUE(engine->scan("job", work));

    // insert().second is true only for an id not met before, so a finding sent twice adds one
    // title, at the place of its first event.
    std::vector<std::string> titles;
    std::set<std::string> seen;
    for (const auto& e : events)
        // The first event of each finding; "deep" is sent again once its duplicates are found.
        if (e["type"] == "finding" && e["item"]["category"] == "Selected folder" &&
            seen.insert(e["item"]["id"]).second) {
            titles.push_back(e["item"]["title"]);
            EXPECT_EQ(e["item"]["tier"], "review");
            EXPECT_EQ(e["item"]["action"], "trash");
            EXPECT_EQ(e["item"]["reason"], "User-selected folder. Review contents before removing.");
        }
    EXPECT_EQ(titles, (std::vector<std::string>{".hidden", "A", "b", "deep"}));
    // The map has one entry for each duplicate file, keyed by its path: one.bin and two.bin form
    // one group but give two entries. The three 100-byte files are equal to each other as well and
    // must add none.
    EXPECT_EQ(engine->scan_state.duplicate_groups.size(), 2u);
    const auto l = labels();
    EXPECT_EQ(l.front(), "Preparing local scan");
    EXPECT_NE(std::find(l.begin(), l.end(), "Measuring Work"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "Looking for duplicates"), l.end());
    ASSERT_EQ(events.back()["type"], "complete");
    EXPECT_EQ(events.back()["volumePath"], work);
    // The scan itself moves the accounting root to the chosen folder; the test never sets it.
    EXPECT_EQ(engine->settings.accounting_root, work);
    EXPECT_FALSE(engine->scan_state.owners_snapshot.has_value());
}

TEST_F(ChosenFolder, AFileIsRefusedAndAnEmptyFolderStillLooksForDuplicates) {
    write_file(dir / "home/file.txt", "x");
    const auto refused = engine->scan("job", dir / "home/file.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "Select a folder");
    // The first label is sent before the path is checked, so even a refused scan leaves this one
    // event.
    EXPECT_EQ(labels(), std::vector<std::string>{"Preparing local scan"});
    EXPECT_TRUE(engine->scan_state.findings.empty());
    EXPECT_FALSE(engine->scan_state.owners_snapshot.has_value());

    // Without this, labels() would still begin with the label of the refused scan.
    events.clear();
    ::mkdir((dir / "home/Empty").c_str(), 0700);
    ASSERT_TRUE(engine->scan("job2", dir / "home/Empty"));
    EXPECT_EQ(labels(),
              (std::vector<std::string>{"Preparing local scan", "Measuring Empty", "Looking for duplicates"}));
    EXPECT_EQ(events.back()["type"], "complete");
    EXPECT_EQ(events.back()["processed"], engine->progress_state.processed);
}

// With no folder given, the scan walks its fixed sequence under home, and the accounting root is
// home itself.
TEST_F(ChosenFolder, WithoutARootTheHomeSequenceRunsItsSixPhases) {
    ASSERT_TRUE(engine->scan("job", std::nullopt));
    std::vector<std::pair<std::int64_t, std::string>> phases;
    // Other progress events may carry a phase too; only those whose label equals the phase name
    // mark its start. Repeats in a row collapse into one entry, but a phase that came back after
    // another would be added again and fail the comparison.
    for (const auto& e : events)
        if (e["type"] == "progress" && e.contains("phase") && e["label"] == e["phase"])
            if (phases.empty() || phases.back().first != e["phaseIndex"])
                phases.emplace_back(e["phaseIndex"], e["phase"]);
    const std::vector<std::pair<std::int64_t, std::string>> expected{{1, "Developer caches and app data"},
                                                                     {2, "Flutter projects"},
                                                                     {3, "Downloads"},
                                                                     {4, "Movies"},
                                                                     {5, "Desktop"},
                                                                     {6, "Documents"}};
    EXPECT_EQ(phases, expected);
    EXPECT_EQ(engine->settings.accounting_root, engine->settings.home);
    EXPECT_EQ(events.back()["type"], "complete");
}

// scan_analysis keeps its result as a single finding in scan_state and sends no finding event for
// it.
TEST_F(ChosenFolder, AnAnalysisLocationIsMeasuredButNeverSent) {
    const std::string support = dir / "home/Library/Application Support";
    write_file(support + "/App/data.db", std::string(5000, 'd'));
    write_file(support + "/App/.hidden", std::string(3000, 'h'));
    write_file(support + "/App/Thing.app/Contents/bin", std::string(2000, 'p'));
    // This file, the history file and the one behind the link must stay out of the total. At 90000
    // bytes each, against 10000 bytes written to the three counted files, a single leak would be
    // plain.
    write_file(support + "/Repo/.git/objects/big", std::string(90000, 'g'));
    write_file(support + "/Orvane/History/session.json", std::string(90000, 's'));
    write_file(dir / "elsewhere/huge", std::string(90000, 'e'));
    ::symlink((dir / "elsewhere").c_str(), (support + "/link").c_str());
    // The history folder is placed inside the analysed location to show that it is left out there.
    engine->settings.history_directory = support + "/Orvane/History";
    const std::int64_t expected = allocated(support + "/App/data.db") + allocated(support + "/App/.hidden") +
                                  allocated(support + "/App/Thing.app/Contents/bin");

    ASSERT_TRUE(engine->scan_analysis(support, "Saved application data", "job"));
    ASSERT_EQ(engine->scan_state.findings.size(), 1u);
    const json& item = engine->scan_state.findings.begin()->second.json;
    // The exact number of keys makes the test fail when a field is added to or dropped from the
    // item.
    EXPECT_EQ(item.size(), 11u);
    EXPECT_EQ(item["bytes"], expected);
    EXPECT_EQ(item["fileCount"], 3);
    EXPECT_EQ(item["title"], "Saved application data");
    EXPECT_EQ(item["category"], "Protected app data");
    EXPECT_EQ(item["action"], "guide");
    EXPECT_EQ(item["tier"], "review");
    EXPECT_EQ(item["recovery"], "none");
    EXPECT_TRUE(engine->scan_state.scanned_paths.empty());
    for (const auto& e : events) EXPECT_NE(e["type"], "finding");

    // Verified children limit the walk; none verified counts nothing.
    engine->scan_state.findings.clear();
    engine->access_state.inspected_root_children = TextSet{};
    ASSERT_TRUE(engine->scan_analysis(support, "T", "job"));
    // The finding is still made when nothing may be walked; it just holds zeros.
    EXPECT_EQ(engine->scan_state.findings.begin()->second.json["bytes"], 0);
    EXPECT_EQ(engine->scan_state.findings.begin()->second.json["fileCount"], 0);

    const auto outside = engine->scan_analysis(dir / "elsewhere", "T", "job");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().description(), "This location is outside the supported analysis scope");
}

}  // namespace
