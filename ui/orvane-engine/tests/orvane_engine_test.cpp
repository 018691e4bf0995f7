// The engine facade against a scripted engine and a fake adapter on the real
// messenger, on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane_engine/orvane_engine.hpp"
#include "orvane_engine/testing/drive.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"

namespace orvane_engine {
namespace {

using namespace std::chrono_literals;
using platform::channel::List;
using testing::FakeChannel;
using testing::ordered;
using testing::Outcome;
using testing::ScriptedEngine;

// A finding with path and identity both filled in. The change table of the KnownFindings test
// relies on that: it resets the path and writes through the identity without checking for it
// first.
dto::Finding photoFileFinding() {
    dto::Finding f = ScriptedEngine::finding("f", 100, Map{{"reason", "Large file"}}, "/pics/f.jpg");
    f.identity = dto::FileIdentity{1, 2, 0100644, 1, 100, 5, 0, 5, 0, 0};
    return f;
}

// The engine's answer to a resume of a file scan that continues after `cursor`.
dto::ResumeResult filesystemResume(std::uint64_t cursor) {
    // Mode, started worker and cursor are what a file resume needs together. The refusal table
    // further down takes away the mode, the worker or the cursor and expects an error in place of
    // a scan.
    dto::ResumeResult resumed;
    resumed.mode = "filesystem";
    resumed.workerStarted = true;
    resumed.eventCursor = cursor;
    resumed.extras = "{}";
    return resumed;
}

class Facade : public ::testing::Test {
protected:
    // Default replies for the two adapter calls that many tests reach without caring about them. A
    // test that needs another result sets its own answer or failure afterwards. The owner reply
    // confirms one bundle id, so a second candidate counts as not installed.
    Facade() {
        adapter.answer("cancel", Value(Map{}));
        adapter.answer("installedOwners", Value(Map{{"bundleIds", Value(List{Value("com.example.tool")})}}));
    }

    // Called from the initialiser of `facade`, so it may touch only members declared above it: it
    // takes the addresses of `engine` and `clock`. The fixed time makes generated sub-job ids
    // predictable, for example "photo-files-1700000000000000-0".
    OrvaneEngine::Options options() {
        OrvaneEngine::Options o;
        o.engine = &engine;
        o.clock = &clock;
        o.nowMicros = [] { return std::int64_t{1700000000000000}; };
        return o;
    }

    // Stores the events as text, so a test compares content and key order in one go. The callback
    // holds the fixture, not a copy of `seen`, so a test may clear `seen` between two runs.
    EventCallback record() {
        return [this](Map event) { seen.push_back(ordered(event)); };
    }

    // Starts the task detached and then drives the manual clock, with `steps` as the bound on the
    // driving. The task writes to `out` by address, so the caller's Outcome has to live until the
    // task has settled.
    void run(Task<> task, Outcome& out, int steps = 100) {
        platform::ui::detach(testing::settle(std::move(task), &out), {});
        testing::drive(clock, out, steps);
    }

    // Runs `script[n]` when the n-th events read of the test begins.
    void script(std::vector<std::function<void()>> steps) {
        // The position lives in `reads` on the fixture and not in the lambda. A test that installs
        // a second script therefore sets `reads` back to 0 first, or the new script would begin in
        // its middle. Reads past the end of the script are counted but log nothing.
        engine.onEvents = [this, steps = std::move(steps)](const std::string&, std::uint64_t) mutable {
            if (reads < steps.size() && steps[reads]) steps[reads]();
            ++reads;
        };
    }

    // The order of declaration matters. The messenger needs the queue, the adapter needs the
    // messenger, and the facade keeps pointers to the engine and the clock. The facade is thus
    // built after them and destroyed before them.
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::ui::ManualClock clock;
    ScriptedEngine engine;
    FakeChannel adapter{messenger.native(), "orvane/engine_adapter"};
    OrvaneEngine facade{messenger.ui(), options()};
    std::vector<std::string> seen;
    std::size_t reads = 0;
};

// The whole scan fits in one events read. The completed status alone brings on the findings
// refresh here, since no snapshot or similar event is logged, and the terminal map comes after the
// findings.
TEST_F(Facade, ACompletingPassSendsProgressThenOwnersThenFindingsThenTheEnd) {
    // Two candidates go to the adapter, but its default reply names only com.example.tool. That
    // one alone is then submitted to the engine.
    engine.installedCandidates = {"com.example.tool", "com.example.gone"};
    engine.findingsOf["job"] = {ScriptedEngine::finding("a", 10), ScriptedEngine::finding("b", 20)};
    script({[&] {
        // Whole seconds are cut, not rounded: 1999 ms gives elapsedSeconds 1. The next event
        // carries neither phase nor elapsed time and gets the defaults "Scanning" and 0, so these
        // values are not carried over from one event to the next.
        engine.append("job", "phase", Map{{"phase", "Caches"}, {"elapsedMs", 1999}});
        engine.append("job", "progress", Map{{"processed", 7}, {"bytesRead", 300}});
        engine.append("job", "status", Map{{"status", "completed"}});
    }});
    Outcome out;
    run(facade.scanFiles("job", record(), {"/home/u"}), out);
    ASSERT_TRUE(out.done);
    ASSERT_FALSE(out.error) << out.message();

    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"type":"progress","jobId":"job","phase":"Caches","elapsedMs":1999,"label":"Caches","processed":0,"elapsedSeconds":1})",
                        R"({"type":"progress","bytesRead":300,"jobId":"job","processed":7,"phase":"Scanning","label":"Analysing locally","elapsedSeconds":0})",
                        R"({"jobId":"job","type":"finding","item":{"id":"a","title":"a","category":"Large files","action":"trash","tier":"recommended","bytes":10,"bytesKnown":true}})",
                        R"({"jobId":"job","type":"finding","item":{"id":"b","title":"b","category":"Large files","action":"trash","tier":"recommended","bytes":20,"bytesKnown":true}})",
                        R"({"jobId":"job","type":"complete","paused":false})",
                    }));
    // the owner check runs between the progress and the findings refresh
    const auto& calls = engine.calls;
    // Gives the position of a call in the engine's log. A call that was never made gives
    // calls.size(), which is larger than any real position, so a missing submission would fail the
    // second comparison below.
    auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("installedOwnerCandidates job"), at("submitInstalledOwners job com.example.tool"));
    EXPECT_LT(at("submitInstalledOwners job com.example.tool"), at("findings job"));
    ASSERT_EQ(adapter.count("installedOwners"), 1u);
    // The adapter is asked about both candidates in one call, in the order in which the engine
    // listed them.
    EXPECT_EQ(ordered(adapter.calls.back().arguments), R"({"bundleIds":["com.example.tool","com.example.gone"]})");
    EXPECT_EQ(engine.count("prepareScan job /home/u"), 1u);
    EXPECT_EQ(engine.count("startScan job token-job"), 1u);
}

// The rows are logged as one job in one read, so their order is part of the test: the metadata
// rows build up a count of distinct assets that a later row falls back on.
TEST_F(Facade, ProgressMapsFollowTheEventKind) {
    // A null `phase` marks an event kind that sends no progress map. The checking loop skips such
    // a row without using up a received map.
    struct Case {
        const char* type;
        Map payload;
        const char* phase;
        const char* label;
        std::int64_t processed;
        std::int64_t elapsedSeconds;
    };
    // The processed count comes from the payload if it has `processed` or `processedAssets`, else
    // from the distinct asset ids so far. Metadata for x, x, y gives 1, 1, 2. The 9 of
    // photoResourceComplete is for that map alone: the grouping row after it, with no count of its
    // own, shows 2 again. Its 999 ms give 0 seconds.
    const std::vector<Case> cases = {
        {"observation", {}, "Analysing locally", "Analysing locally", 0, 0},
        {"phase", {{"phase", "Hashing"}, {"elapsedMs", 2500}}, "Hashing", "Hashing", 0, 2},
        {"progress", {{"processedAssets", 4}}, "Scanning", "Analysing locally", 4, 0},
        {"metadata", {{"assetId", "x"}, {"phase", "Reading"}}, "Reading", "Metadata", 1, 0},
        {"metadata", {{"assetId", "x"}}, "Metadata", "Metadata", 1, 0},   // the same asset counts once
        {"metadata", {{"assetId", "y"}}, "Metadata", "Metadata", 2, 0},
        {"photoResourceComplete", {{"processed", 9}}, "Hashing originals", "Hashing originals", 9, 0},
        {"photoGroupingStarted", {{"elapsedMs", 999}}, "Grouping for review", "Grouping for review", 2, 0},
        {"snapshot", {}, nullptr, nullptr, 0, 0},  // no progress map
    };
    script({[&] {
        for (const Case& c : cases) engine.append("job", c.type, c.payload);
        // The terminal status ends the observation. It also adds the one map that is checked after
        // the loop.
        engine.append("job", "status", Map{{"status", "cancelled"}});
    }});
    std::vector<Map> maps;
    Outcome out;
    run(facade._observe("job", [&](Map m) { maps.push_back(std::move(m)); }), out);
    ASSERT_FALSE(out.error) << out.message();
    std::size_t next = 0;
    for (const Case& c : cases) {
        if (!c.phase) continue;
        SCOPED_TRACE(c.type);
        // Stops the test before the index below could run past the maps received, in case a row
        // sent none.
        ASSERT_LT(next, maps.size());
        const Map& m = maps[next++];
        EXPECT_EQ(*m.find("type"), Value("progress"));
        EXPECT_EQ(*m.find("phase"), Value(c.phase));
        EXPECT_EQ(*m.find("label"), Value(c.label));
        EXPECT_EQ(m.find("processed")->get_int(), c.processed);
        EXPECT_EQ(m.find("elapsedSeconds")->get_int(), c.elapsedSeconds);
    }
    // the snapshot refreshed findings (none), then the stop
    ASSERT_EQ(maps.size(), next + 1);
    // A cancelled status from the engine gives `paused` false, while a paused status gives the
    // same type with `paused` true.
    EXPECT_EQ(ordered(maps.back()), R"({"jobId":"job","type":"cancelled","paused":false})");
}

// The string reason arrives in the first pass and the status in the second. The number 5 in
// between neither replaces the reason nor clears it, so the terminal map still carries
// "thermal_pressure".
TEST_F(Facade, APauseReasonSurvivesLaterPassesAndOnlyAStringCounts) {
    script({[&] { engine.append("job", "pause", Map{{"reason", "thermal_pressure"}}); },
            [&] {
                engine.append("job", "pause", Map{{"reason", 5}});
                engine.append("job", "status", Map{{"status", "paused"}});
            }});
    Outcome out;
    run(facade._observe("job", record()), out);
    ASSERT_FALSE(out.error) << out.message();
    EXPECT_EQ(seen, std::vector<std::string>{R"({"jobId":"job","type":"cancelled","paused":true,"reason":"thermal_pressure"})"});

    seen.clear();
    reads = 0;
    // A second observation on the same facade, for a job without a pause event. Its terminal map
    // has no `reason` key at all, which shows that the reason belongs to one observation and does
    // not leak into the next.
    script({[&] { engine.append("other", "status", Map{{"status", "paused"}}); }});
    Outcome second;
    run(facade._observe("other", record()), second);
    EXPECT_EQ(seen, std::vector<std::string>{R"({"jobId":"other","type":"cancelled","paused":true})"});
}

// Each step replaces the engine's full list and logs one event that leads to a refresh: snapshot,
// duplicateGroup, analysisComplete and, last, the completed status. What is sent is the difference
// from what was sent before.
TEST_F(Facade, AFindingIsResentOnlyWhenItChangedOrCameBack) {
    const dto::Finding a = ScriptedEngine::finding("a", 10);
    const dto::Finding b = ScriptedEngine::finding("b", 20);
    const dto::Finding b2 = ScriptedEngine::finding("b", 25);
    script({[&] {
                engine.findingsOf["job"] = {a, b};
                engine.append("job", "snapshot");
            },
            [&] {
                engine.findingsOf["job"] = {a, b2};
                engine.append("job", "duplicateGroup");
            },
            [&] {
                engine.findingsOf["job"] = {b2};
                engine.append("job", "analysisComplete");
            },
            [&] {
                engine.findingsOf["job"] = {b2, a};
                engine.append("job", "status", Map{{"status", "completed"}});
            }});
    std::vector<std::string> kinds;
    Outcome out;
    // Shortens a map to its type plus the id and bytes, or the removed ids. A changed b becomes
    // "finding" "b" 25, with the quotes that the text form puts around strings.
    run(facade._observe("job", [&](Map m) {
            std::string kind = ordered(*m.find("type"));
            if (const Value* item = m.find("item")) kind += " " + ordered(*item->find("id")) + " " + ordered(*item->find("bytes"));
            if (const Value* ids = m.find("ids")) kind += " " + ordered(*ids);
            kinds.push_back(kind);
        }),
        out);
    ASSERT_FALSE(out.error) << out.message();
    // Once a has been reported as removed it is forgotten. It therefore comes back as a full
    // finding in the last pass although its content never changed, while the unchanged b is not
    // repeated.
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         R"("finding" "a" 10)", R"("finding" "b" 20)",  // first pass
                         R"("finding" "b" 25)",                           // only the changed one
                         R"("findingsRemoved" ["a"])",                    // gone
                         R"("finding" "a" 10)",                           // back again
                         R"("complete")",
                     }));
}

TEST(KnownFindings, EveryPartOfARecordCountsAsAChange) {
    const dto::Finding base = photoFileFinding();
    // One row per part of the record. None of the changes touches the id, so the altered record
    // stands for the same finding and has to be recognised by its content.
    const std::vector<std::pair<const char*, std::function<void(dto::Finding&)>>> changes = {
        {"extras", [](dto::Finding& f) { f.extras = R"({"reason":"Opened yesterday"})"; }},
        {"path", [](dto::Finding& f) { f.path = "/other"; }},
        {"no path", [](dto::Finding& f) { f.path.reset(); }},
        {"identity", [](dto::Finding& f) { f.identity->changeNanos += 1; }},
        {"tier", [](dto::Finding& f) { f.tier = dto::FindingTier::review; }},
        {"title", [](dto::Finding& f) { f.title = "renamed"; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A new set for each row, so the first refresh always meets an empty one and sends the
        // base record. The second refresh, with equal content, has to stay silent.
        KnownFindings known;
        std::vector<std::string> sent;
        const EventCallback record = [&sent](Map m) { sent.push_back(ordered(*m.find("type"))); };
        known.refresh("job", dto::List<dto::Finding>{base}, record);
        known.refresh("job", dto::List<dto::Finding>{base}, record);
        EXPECT_EQ(sent.size(), 1u);  // unchanged: not sent again
        dto::Finding changed = base;
        change(changed);
        known.refresh("job", dto::List<dto::Finding>{changed}, record);
        EXPECT_EQ(sent, (std::vector<std::string>{R"("finding")", R"("finding")"}));
    }
    // a record whose extras cannot be read fails the refresh before anything is sent
    KnownFindings known;
    dto::Finding bad = base;
    // Valid JSON but an array, where the extras of a finding have to be an object. The good record
    // stands before the bad one in the list, so a count of 0 proves that the whole list is
    // converted before the first callback runs.
    bad.extras = "[1]";
    std::size_t sent = 0;
    EXPECT_THROW(known.refresh("job", dto::List<dto::Finding>{base, bad}, [&sent](Map) { ++sent; }),
                 typed_contract::ContractError);
    EXPECT_EQ(sent, 0u);
}

// What was sent keeps the id it was sent under, though the receiver changes
// the map it got: a later removal names the id as first sent.
TEST(KnownFindings, AReceiverChangingASentIdLeavesTheRemovalsAsSent) {
    dto::Finding first = photoFileFinding();
    dto::Finding second = photoFileFinding();
    // A std::string commonly keeps short text inside itself and long text on the heap. With "f"
    // and this id the test covers both kinds of storage, in case the sent map and the remembered
    // id shared memory.
    second.id = "second-finding-with-an-id-longer-than-a-short-string";
    KnownFindings known;
    std::vector<std::string> removed;
    const EventCallback receive = [&removed](Map m) {
        // Overwrites the id inside the received map. If the remembered records shared that string,
        // the removal below would name "changed by the receiver" in place of the real ids.
        if (Value* item = m.find("item")) *item->get_map()->find("id")->get_string() = "changed by the receiver";
        if (const Value* ids = m.find("ids")) removed.push_back(ordered(*ids));
    };
    known.refresh("job", dto::List<dto::Finding>{first, second}, receive);
    // An empty list means that both findings are gone. They are reported together in one
    // findingsRemoved map, in the order in which they were sent, and the set is empty afterwards.
    known.refresh("job", dto::List<dto::Finding>{}, receive);
    EXPECT_EQ(removed, (std::vector<std::string>{"[" + ordered(Value(first.id)) + "," + ordered(Value(second.id)) + "]"}));
    EXPECT_EQ(known.size(), 0u);
}

// One recorded scan: per events read, the findings written or removed and
// the events logged before the read answers, and whether a cancel comes in.
struct ReplayPass {
    // Writes are applied before the removals of the same pass, and the events are logged last. The
    // findings are thus in their new state when the facade reads the events that make it refresh.
    std::vector<std::pair<std::string, std::uint64_t>> writes;  // id, bytes
    std::vector<std::string> removes;
    std::vector<std::pair<std::string, Map>> events;
    bool cancel = false;
};

// Every map the facade sent while it scanned, paused, resumed, was
// cancelled, resumed and completed, with the engine answering findings in
// full each time or only what changed after the facade's mark.
std::vector<std::string> replay(const std::vector<ReplayPass>& passes, bool incremental,
                                std::vector<std::string>* calls) {
    // Builds its own engine, adapter and facade, so two replays share no state. The `incremental`
    // flag is the only thing that differs between them.
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::ui::ManualClock clock;
    ScriptedEngine engine;
    engine.incrementalFindings = incremental;
    FakeChannel adapter{messenger.native(), "orvane/engine_adapter"};
    adapter.answer("cancel", Value(Map{}));
    adapter.answer("installedOwners", Value(Map{}));
    OrvaneEngine::Options o;
    o.engine = &engine;
    o.clock = &clock;
    OrvaneEngine facade{messenger.ui(), o};
    std::vector<std::string> seen;
    std::size_t read = 0;
    // `read` runs on over the scan and both resumes, so the list of passes is one continuous
    // recording. Reads after its last entry change nothing.
    engine.onEvents = [&](const std::string&, std::uint64_t) {
        if (read >= passes.size()) return;
        const ReplayPass& pass = passes[read++];
        for (const auto& [id, bytes] : pass.writes)
            engine.writeFinding("job", ScriptedEngine::finding(id, bytes, Map{{"reason", "r" + std::to_string(bytes)}}));
        for (const std::string& id : pass.removes) engine.removeFinding("job", id);
        for (const auto& [type, fields] : pass.events) engine.append("job", type, fields);
        // Started while the events read is being answered, so this pass still delivers its
        // findings. The cancel takes effect before the next pass.
        if (pass.cancel) platform::ui::detach(facade.cancel("job"), {});
    };
    const EventCallback onEvent = [&seen](Map event) { seen.push_back(ordered(event)); };
    // Runs one observation to its end before the next may start. The Outcome is local, so the task
    // has to finish within the drive, which the `done` check confirms.
    auto observe = [&](Task<> task) {
        Outcome out;
        platform::ui::detach(testing::settle(std::move(task), &out), {});
        testing::drive(clock, out, 100);
        EXPECT_TRUE(out.done);
        EXPECT_FALSE(out.error) << out.message();
    };
    auto resume = [&] {
        // The cursor is the sequence of the last event logged so far. The resumed observation
        // starts behind it and does not meet the earlier paused status, which would end it at
        // once.
        engine.resumes["job"] = filesystemResume(engine.nextSequence - 1);
        observe(facade.resumeFiles("job", onEvent));
    };
    observe(facade.scanFiles("job", onEvent, {"/home/u"}));  // ends paused
    resume();                                                 // ends by a cancel
    resume();                                                 // completes
    // Proves that the three observations used up the whole recording. Otherwise two replays that
    // both stopped early could agree with each other and still pass.
    EXPECT_EQ(read, passes.size());
    *calls = engine.calls;
    return seen;
}

// Replays one recording with full and with incremental answers and expects the same maps in the
// same order. The recording mixes changed, identical, removed and returning findings with passes
// that do not refresh.
TEST(FindingsRefresh, TheIncrementalRefreshSendsWhatTheFullOneSends) {
    const Map progress{{"processed", 1}};
    // One entry per events read: five for the scan, two for the first resume and three for the
    // second. The third entry logs progress only, so the new d and the removed c are not reported
    // until the duplicateGroup of the fourth.
    const std::vector<ReplayPass> passes = {
        // the scan
        {{{"a", 10}, {"b", 20}, {"c", 30}}, {}, {{"progress", progress}, {"duplicateGroup", {}}}},
        {{{"b", 21}, {"a", 10}}, {}, {{"snapshot", {}}}},  // a changed text, an identical re-emit
        {{{"d", 40}}, {"c"}, {{"progress", progress}}},    // changes without a trigger wait
        {{}, {}, {{"duplicateGroup", {}}}},
        {{{"e", 50}, {"a", 11}}, {"d"}, {{"snapshot", {}}, {"pause", Map{{"reason", "user_paused"}}},
                                         {"status", Map{{"status", "paused"}}}}},
        // the first resume sends every finding again
        {{{"c", 31}, {"e", 50}}, {}, {{"filesystemResumeStarted", {}}, {"progress", progress}}},
        {{{"f", 60}}, {"a"}, {{"snapshot", {}}}, true},
        // the second resume
        {{{"a", 12}, {"b", 21}}, {"f"}, {{"filesystemResumeStarted", {}}}},
        {{{"g", 70}}, {"e"}, {{"duplicateGroup", {}}}},
        {{{"b", 22}}, {"c"}, {{"status", Map{{"status", "completed"}}}}},
    };
    std::vector<std::string> fullCalls, incrementalCalls;
    const std::vector<std::string> full = replay(passes, false, &fullCalls);
    const std::vector<std::string> incremental = replay(passes, true, &incrementalCalls);
    EXPECT_EQ(incremental, full);

    auto count = [&](const char* text) {
        return std::count_if(full.begin(), full.end(), [&](const std::string& m) { return m.find(text) != m.npos; });
    };
    // The five are c, d and a, then e and c. The removal of f is not among them: it is gone before
    // the second resume reads its findings for the first time, so that observation never sent it.
    EXPECT_EQ(count(R"("type":"findingsRemoved")"), 5);
    EXPECT_EQ(count(R"("type":"cancelled")"), 2);  // the pause and the cancel
    EXPECT_EQ(full.back(), R"({"jobId":"job","type":"complete","paused":false})");
    // each observation reads in full first, then from its marks
    std::vector<std::string> reads;
    // The mark is the last word of the logged call. "0" stands for a read from the beginning,
    // anything else for a read of the changes after an earlier one.
    for (const std::string& call : incrementalCalls)
        if (call.starts_with("findingChanges ")) reads.push_back(call.substr(call.rfind(' ') + 1));
    // Ten passes, but the progress-only one reads no findings, which leaves nine. The scan has
    // reads 0 to 3, the first resume 4 and 5, the second 6 to 8, so the full reads are 0, 4 and 6.
    ASSERT_EQ(reads.size(), 9u);
    for (std::size_t i : {0u, 4u, 6u}) EXPECT_EQ(reads[i], "0") << i;
    for (std::size_t i : {1u, 2u, 3u, 5u, 7u, 8u}) EXPECT_NE(reads[i], "0") << i;
}

// The three events come in one read. Progress is sent as it is met, then the error ends the
// observation with its own message, so the completed status behind it leads to no findings read
// and no terminal map.
TEST_F(Facade, AnErrorEndsThePassBeforeAStatusIsLookedAt) {
    script({[&] {
        engine.append("job", "progress", Map{{"processed", 1}});
        engine.append("job", "error", Map{{"message", "Worker exited with status 1"}});
        engine.append("job", "status", Map{{"status", "completed"}});
    }});
    Outcome out;
    run(facade._observe("job", record()), out);
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.message(), "Worker exited with status 1");
    ASSERT_EQ(seen.size(), 1u);  // the progress only: a failed observation sends no terminal map
    EXPECT_EQ(engine.count("findings"), 0u);

    seen.clear();
    reads = 0;
    // A failed status without an error event has no message of its own, so the observation fails
    // with a fixed text. Here too the receiver gets no map.
    script({[&] { engine.append("failed", "status", Map{{"status", "failed"}}); }});
    Outcome failed;
    run(facade._observe("failed", record()), failed);
    EXPECT_EQ(failed.message(), "The scan stopped; saved partial results are retained.");
    EXPECT_TRUE(seen.empty());
}

// The log holds 1300 progress events and one status, 1301 in all. The reads return 512, 512 and
// 277 of them, each starting at the last sequence seen, and the status in the third makes a fourth
// unnecessary.
TEST_F(Facade, ABacklogIsRead512AtATimeOverFollowingPasses) {
    for (int i = 0; i < 1300; ++i) engine.append("job", "progress", Map{{"processed", i}});
    engine.append("job", "status", Map{{"status", "cancelled"}});
    Outcome out;
    run(facade._observe("job", record()), out);
    ASSERT_FALSE(out.error) << out.message();
    EXPECT_EQ(seen.size(), 1301u);
    // Compares the engine's complete call log, not just the event reads. A cancelled job with
    // nothing but progress therefore asks for no findings either.
    const std::vector<std::string> reads_made(engine.calls.begin(), engine.calls.end());
    EXPECT_EQ(reads_made, (std::vector<std::string>{"events job 0", "events job 512", "events job 1024"}));
}

// The cancel arrives while the first read is being answered. That pass still sends its progress,
// and the loop then stops before another read.
TEST_F(Facade, ACancelDuringAPassStopsTheNextOneAndReachesEngineAndAdapter) {
    script({[&] {
        engine.append("job", "progress", Map{{"processed", 1}});
        platform::ui::detach(facade.cancel("job"), {});
    }});
    Outcome out;
    run(facade.scanFiles("job", record(), {"/home/u"}), out);
    ASSERT_FALSE(out.error) << out.message();
    ASSERT_EQ(seen.size(), 2u);
    // This map has no `paused` key, unlike the one made from a cancelled status. It comes from the
    // facade's own cancel mark, not from a status in the event log.
    EXPECT_EQ(seen[1], R"({"jobId":"job","type":"cancelled"})");
    EXPECT_EQ(adapter.count("cancel"), 1u);
    EXPECT_EQ(engine.count("cancel job"), 1u);
    // The loop that acts on the mark also takes it away. A mark left behind would still be there
    // for a later run under the same id.
    EXPECT_TRUE(facade.cancelledJobs.empty());

    // a cancel that lands in the pass that completes the job is too late, and is dropped
    seen.clear();
    reads = 0;
    // Completion and cancel meet in the same pass, and completion wins: the receiver gets
    // `complete` and the mark is dropped without a cancelled map.
    script({[&] {
        engine.append("late", "status", Map{{"status", "completed"}});
        platform::ui::detach(facade.cancel("late"), {});
    }});
    Outcome late;
    run(facade.scanFiles("late", record(), {"/home/u"}), late);
    ASSERT_FALSE(late.error) << late.message();
    EXPECT_EQ(seen, std::vector<std::string>{R"({"jobId":"late","type":"complete","paused":false})"});
    EXPECT_FALSE(facade.cancelledJobs.contains("late"));
}

TEST_F(Facade, AStaleCancelMarkDoesNotStopAResumedJob) {
    script({[&] { engine.append("job", "status", Map{{"status", "paused"}}); }});
    Outcome first;
    run(facade.scanFiles("job", record(), {"/home/u"}), first);
    ASSERT_FALSE(first.error) << first.message();
    // the stop comes after the job had ended: no loop consumes its mark
    Outcome stop;
    // The scan has already ended as paused, so the cancel sets a mark that nobody takes away. The
    // assertion makes sure that the resume below really starts with a stale mark.
    run(facade.cancel("job"), stop);
    ASSERT_TRUE(facade.cancelledJobs.contains("job"));

    // The cursor is taken before the next two events are logged, so both lie behind it and the
    // resume sees them, while the old paused status is skipped.
    engine.resumes["job"] = filesystemResume(engine.nextSequence - 1);
    engine.append("job", "filesystemResumeStarted");
    engine.append("job", "status", Map{{"status", "completed"}});
    seen.clear();
    reads = 0;
    // The old script has to go. With `reads` back at 0 its first step would run again and log
    // another paused status.
    engine.onEvents = {};
    Outcome again;
    run(facade.resumeFiles("job", record()), again);
    ASSERT_FALSE(again.error) << again.message();
    ASSERT_FALSE(seen.empty());
    // Ending in `complete` shows that a resume clears an earlier mark before it observes.
    // Otherwise the job would stop as cancelled.
    EXPECT_EQ(seen.back(), R"({"jobId":"job","type":"complete","paused":false})");
}

// A resume answer that lacks what the chosen kind of scan needs is refused with a message that
// asks for a fresh scan. The same engine answer is tried against the three resume calls.
TEST_F(Facade, ResumesNeedTheEngineToContinueWhereItStopped) {
    // A null `photos` leaves resumePhotos out for that row. That is the row where photo mode and
    // the native start are both present and only the cursor is missing.
    struct Case {
        const char* name;
        std::optional<std::string> mode;
        bool workerStarted;
        bool nativeStart;
        std::optional<std::uint64_t> cursor;
        const char* files;
        const char* photos;
        const char* folders;
    };
    const char* freshFiles = "A fresh approved filesystem scan is required.";
    const char* freshPhotos = "A fresh approved scan is required for this source.";
    const char* freshFolders = "A fresh approved photo scan is required.";
    // The file rows take away the cursor or the started worker, the photo rows the native start or
    // the cursor, and the last row the mode. A cursor of 7 is just a value that is present.
    const std::vector<Case> cases = {
        {"files without a cursor", "filesystem", true, false, std::nullopt, freshFiles, freshPhotos, freshFolders},
        {"files whose worker did not start", "filesystem", false, false, 7, freshFiles, freshPhotos, freshFolders},
        {"photos without a native start", "photos", false, false, 7, freshFiles, freshPhotos, freshFolders},
        {"photos without a cursor", "photos", false, true, std::nullopt, freshFiles, nullptr, freshFolders},
        {"no mode", std::nullopt, true, true, 7, freshFiles, freshPhotos, freshFolders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dto::ResumeResult r;
        r.mode = c.mode;
        r.workerStarted = c.workerStarted;
        r.nativeStartRequired = c.nativeStart;
        r.eventCursor = c.cursor;
        r.extras = "{}";
        r.checkpoint.extras = "{}";
        engine.resumes["job"] = r;
        Outcome files, folders;
        // Two steps are enough, since a refusal needs no polling of the event log.
        run(facade.resumeFiles("job", record()), files, 2);
        run(facade.resumeFolderPhotos("job", record(), {"/pics"}), folders, 2);
        EXPECT_EQ(files.message(), c.files);
        EXPECT_EQ(folders.message(), c.folders);
        if (c.photos) {
            Outcome photos;
            run(facade.resumePhotos("job", record()), photos, 2);
            EXPECT_EQ(photos.message(), c.photos);
        }
    }
    // A refusal has to come before any work: over all rows the native photo scan was not started
    // and not one event was read.
    EXPECT_EQ(adapter.count("scanPhotos"), 0u);
    EXPECT_EQ(engine.count("events"), 0u);
}

dto::Finding photoFile(const std::string& id, bool withIdentity) {
    dto::Finding f = ScriptedEngine::finding(id, 100, {}, "/pics/" + id + ".jpg");
    // The identity is the difference that counts in the folder scan below: of the two photo
    // sources, the adapter is given the one that has it.
    if (withIdentity) f.identity = dto::FileIdentity{1, 2, 0100644, 1, 100, 5, 0, 5, 0, 0};
    return f;
}

// The scan runs in two phases. A file sub-job first finds the photos, then the adapter analyses
// them under the photo job's own id. Both logs are filled beforehand, so the test needs no script.
TEST_F(Facade, AFolderPhotoScanForwardsItsSubJobAndHandsItsFilesToTheAdapter) {
    // The id is built from the fixed time in microseconds and a counter that starts at 0, which is
    // why the test can write it down before the scan runs.
    const std::string sub = "photo-files-1700000000000000-0";
    engine.append(sub, "progress", Map{{"processed", 3}});
    engine.append(sub, "snapshot");
    engine.append(sub, "status", Map{{"status", "completed"}});
    // This finding must not reach the receiver. The four maps checked below hold the sub-job's
    // progress but neither its findings nor its end, which would look like the end of the photo
    // job.
    engine.findingsOf[sub] = {ScriptedEngine::finding("sub-finding", 1)};
    engine.photoSourcesOf[sub] = {photoFile("kept", true), photoFile("no-identity", false)};
    engine.append("photo", "observation", Map{{"processedAssets", 1}});
    engine.append("photo", "status", Map{{"status", "completed"}});
    engine.findingsOf["photo"] = {ScriptedEngine::finding("group", 50)};
    adapter.answer("scanFolderPhotos", Value(Map{{"completed", true}}));

    Outcome out;
    run(facade._scanFolderPhotos("photo", record(), {"/pics"}), out);
    ASSERT_FALSE(out.error) << out.message();
    ASSERT_EQ(seen.size(), 4u);
    // The sub-job's progress is sent under the id "photo", so the receiver does not have to know
    // that a second job exists.
    EXPECT_EQ(seen[0], R"({"type":"progress","jobId":"photo","processed":3,"phase":"Scanning","label":"Analysing locally","elapsedSeconds":0})");
    EXPECT_EQ(seen[1], R"({"processedAssets":1,"type":"progress","jobId":"photo","phase":"Analysing locally","label":"Analysing locally","processed":1,"elapsedSeconds":0})");
    EXPECT_NE(seen[2].find(R"("id":"group")"), std::string::npos) << seen[2];
    EXPECT_EQ(seen[3], R"({"jobId":"photo","type":"complete","paused":false})");

    ASSERT_EQ(adapter.count("scanFolderPhotos"), 1u);
    const Value args = adapter.callsOf("scanFolderPhotos")[0].arguments;
    EXPECT_EQ(*args.find("jobId"), Value("photo"));
    ASSERT_EQ(args.find("files")->get_list()->size(), 1u);
    EXPECT_EQ(*args.find("files")->get_list()->at(0).find("id"), Value("kept"));
    // The photo job keeps the id of its sub-job, and both count as engine jobs. The cancel test
    // below expects a cancel of the photo job to reach the two of them.
    EXPECT_EQ(facade.folderFileJobs.at("photo"), sub);
    EXPECT_TRUE(facade.engineJobs.contains("photo") && facade.engineJobs.contains(sub));
    EXPECT_EQ(engine.count("installedOwnerCandidates " + sub), 1u);
    // Compares whole strings, because the engine's count goes by prefix and
    // "installedOwnerCandidates photo" would also match the sub-job's call. The owner check
    // belongs to the file phase alone.
    EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "installedOwnerCandidates photo"), 0);
    EXPECT_EQ(facade.subJobCounter, 1);
}

// The cancel names the photo job while its sub-job is being observed. The second read delivers the
// sub-job's cancelled status, and the scan ends there with one terminal map under the photo job's
// id.
TEST_F(Facade, ACancelInTheSubJobPhaseStopsBothAndNeverStartsTheNativePhase) {
    const std::string sub = "photo-files-1700000000000000-0";
    script({[&] {
                engine.append(sub, "progress", Map{{"processed", 1}});
                platform::ui::detach(facade.cancel("photo"), {});
            },
            [&] { engine.append(sub, "status", Map{{"status", "cancelled"}}); }});
    Outcome out;
    run(facade._scanFolderPhotos("photo", record(), {"/pics"}), out);
    ASSERT_FALSE(out.error) << out.message();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], R"({"jobId":"photo","type":"cancelled","paused":false})");
    EXPECT_EQ(engine.count("cancel photo"), 2u);  // the photo job and, by prefix, its sub-job
    EXPECT_EQ(engine.count("cancel " + sub), 1u);
    EXPECT_EQ(adapter.count("scanFolderPhotos"), 0u);
    // The photo sources are not even read after the cancel, so no file list is prepared for a
    // native phase that will not run.
    EXPECT_EQ(engine.count("folderPhotoSources"), 0u);
    EXPECT_TRUE(facade.cancelledJobs.empty());
}

// Fixes an unlucky order of two replies: the events read is under way, then the adapter reports
// its end, then the read answers. An end that arrives after a read began says nothing about what
// that read could see, so the facade must not fail on it.
TEST_F(Facade, AnAdapterReplyDuringAnEventsReadIsNotTakenForAMissingCheckpoint) {
    adapter.hold("scanPhotos");
    engine.holdNextEvents = true;
    Outcome out;
    platform::ui::detach(testing::settle(facade.scanPhotos("p", record()), &out), {});
    testing::pump();
    // Makes sure that the read is really in flight. Without this the test could pass in the
    // ordinary order of replies.
    ASSERT_TRUE(engine.eventsHeld());
    // the adapter finishes and the engine saves the completion while the read is on its way
    engine.append("p", "status", Map{{"status", "completed"}});
    adapter.reply("scanPhotos", Value(Map{{"completed", true}}));
    // Lets the adapter's reply reach the facade while the read is still held, which is the order
    // under test.
    testing::pump();
    engine.releaseEvents();
    testing::drive(clock, out);
    ASSERT_TRUE(out.done);
    ASSERT_FALSE(out.error) << out.message();
    EXPECT_EQ(seen, std::vector<std::string>{R"({"jobId":"p","type":"complete","paused":false})"});
}

// The adapter's word alone does not complete a job. It answers `completed`, but the engine has no
// saved status, so the observation fails and sends no terminal map.
TEST_F(Facade, ANativeEndWithoutEventsOrCompletionFailsTheObservation) {
    adapter.answer("scanPhotos", Value(Map{{"completed", true}}));
    Outcome out;
    run(facade.scanPhotos("p", record()), out);
    EXPECT_EQ(out.message(), "Native analysis ended without a saved completion checkpoint.");
    EXPECT_TRUE(seen.empty());

    adapter.fail("scanPhotos", "engine_adapter", "photos_analysis_failed: denied");
    Outcome failed;
    run(facade.scanPhotos("q", record()), failed);
    EXPECT_EQ(failed.message(), "engine_adapter: photos_analysis_failed: denied");
    // A failed native phase also takes the job out of the set for the owner check, so nothing of
    // it stays behind in the facade.
    EXPECT_FALSE(facade.ownerCheckJobs.contains("q"));
}

TEST_F(Facade, InitializeConfiguresTheWorkerOnlyWithBothPaths) {
    // `configured` is the exact engine call expected, or empty when the worker must not be
    // configured because its path or the home path is missing.
    struct Case {
        const char* name;
        std::optional<std::string> home;
        Map reply;
        std::optional<std::string> configured;
    };
    const std::vector<Case> cases = {
        {"HOME wins over the adapter's home", "/home/env", {{"workerPath", "/app/ov-worker"}, {"homePath", "/home/adapter"}},
         "configureWorker /app/ov-worker /home/env"},
        {"the adapter's home without HOME", std::nullopt, {{"workerPath", "/app/ov-worker"}, {"homePath", "/home/adapter"}},
         "configureWorker /app/ov-worker /home/adapter"},
        {"no home at all", std::nullopt, {{"workerPath", "/app/ov-worker"}}, std::nullopt},
        {"no worker", "/home/env", {{"homePath", "/home/adapter"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new facade for each row, since an initialised one ignores further calls. The engine is
        // shared by the rows, so its call log is cleared to keep the counts per row.
        OrvaneEngine fresh(messenger.ui(), options());
        engine.calls.clear();
        adapter.answer("adapterInfo", Value(c.reply));
        Outcome out;
        run(fresh.initialize("/data/Orvane/engine-v1.sqlite", c.home), out);
        ASSERT_FALSE(out.error) << out.message();
        EXPECT_TRUE(fresh.initialized);
        EXPECT_EQ(engine.count("initialize /data/Orvane/engine-v1.sqlite"), 1u);
        EXPECT_EQ(engine.count("configureWorker"), c.configured ? 1u : 0u);
        if (c.configured) {
            EXPECT_EQ(engine.count(*c.configured), 1u);
        }
        // once initialised, a second call does nothing
        Outcome again;
        // The count stays at 1 over both calls, so the second one returns without opening the
        // database again.
        run(fresh.initialize("/data/Orvane/engine-v1.sqlite", c.home), again);
        EXPECT_EQ(engine.count("initialize"), 1u);
    }
}

TEST_F(Facade, AFailedStartLeavesItUninitialisedForTheNextCall) {
    // An unbound engine has to be started first, and that start is made to fail. The failure holds
    // for one start: the retry succeeds although the test does not reset it.
    engine.bound = false;
    engine.startFailure = "The engine binding must not be initialised twice.";
    adapter.answer("adapterInfo", Value());  // a null reply counts as an empty map
    Outcome out;
    run(facade.initialize("/db", "/home/u"), out);
    EXPECT_EQ(out.message(), "The engine binding must not be initialised twice.");
    EXPECT_FALSE(facade.initialized);

    Outcome retry;
    run(facade.initialize("/db", "/home/u"), retry);
    ASSERT_FALSE(retry.error) << retry.message();
    EXPECT_TRUE(facade.initialized);
    // Two starts show that the first failure was not remembered as done. The null adapter reply
    // names no worker path, so initialisation succeeds without configuring one.
    EXPECT_EQ(engine.starts, 2);
    EXPECT_EQ(engine.count("configureWorker"), 0u);
}

// Cancel asks the adapter first and goes on to the engine only if that succeeds. On failure the
// caller gets the adapter's error and the engine is left alone.
TEST_F(Facade, AnAdapterCancelFailureKeepsTheEngineRunning) {
    // Entered by hand, because no scan runs here. With the job known as an engine job, the missing
    // engine cancel is due to the adapter's failure and not to an unknown id.
    facade.engineJobs.insert("job");
    adapter.fail("cancel", "engine_adapter", "busy");
    Outcome out;
    run(facade.cancel("job"), out);
    EXPECT_EQ(out.message(), "engine_adapter: busy");
    EXPECT_EQ(engine.count("cancel"), 0u);
    // The mark stays in place in spite of the error, so the wish to stop is still recorded for a
    // loop that observes this job.
    EXPECT_TRUE(facade.cancelledJobs.contains("job"));
}

}  // namespace
}  // namespace orvane_engine
