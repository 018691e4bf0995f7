/*
 * Tests how scan results leave one engine as a checkpoint and enter another. The export tests fill
 * scan_state by hand and compare the JSON; the import tests build checkpoints with the helpers
 * below, pass them to import_checkpoint, and look at both scan_state and the events the engine
 * emitted. They pin down what a final checkpoint adds, how ids and paths are reconciled with
 * findings already held, how overlapping cleanups turn into guidance, and which malformed parts
 * are skipped and which end the import.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ov_native/records.hpp>
#include <ov_json/tree.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
using test_support::TempDir;
using ov_native::testing::write_file;

// Identities made here differ in the inode alone, so two with the same number are equal. The mode
// is that of a regular file with permissions 0644.
OVIdentity identity(std::uint64_t inode) {
    OVIdentity id;
    id.device = 7;
    id.inode = inode;
    id.mode = 0100644;
    id.links = 1;
    id.size = 10;
    id.modified = 1'700'000'000;
    id.nanos = 5;
    id.changed = 1'700'000'001;
    id.change_nanos = 6;
    return id;
}

// Uses the engine's own encoder, so expectations follow its format; value() throws if the encoding
// fails.
json identity_json(std::uint64_t inode) { return ov_json::to_value(identity(inode)).value(); }

json item(const std::string& id, const std::string& path, const std::string& action,
          const std::string& category = "Developer") {
    return {{"id", id},         {"path", path},          {"title", "t"}, {"category", category},
            {"action", action}, {"tier", "recommended"}, {"reason", "r"}};
}

// Owner and snapshot start empty. Id and path are stored both as members and inside the JSON, and
// the engine is expected to keep the two in step.
OVFinding finding(const std::string& id, const std::string& path, const std::string& action,
                  const std::string& category = "Developer") {
    return OVFinding{id, path, std::nullopt, std::nullopt, item(id, path, action, category)};
}

// Carries all the top-level keys of an export, so that a test changes just the part it is about.
// Each element of `items` is a record with the item under "item", not the bare item.
json checkpoint(json items, bool final = false) {
    return {{"type", "checkpoint"},
            {"final", final},
            {"generatedRoots", json::array()},
            {"duplicateGroups", json::object()},
            {"duplicateCandidates", json::object()},
            {"digestCache", json::object()},
            {"items", std::move(items)}};
}

// Shared by the export and import suites, which are aliases of it. Events are collected in the
// order the engine sends them.
struct Engine : ::testing::Test {
    TempDir dir;
    OVMacEngine engine{dir.path()};
    std::vector<json> events;
    void SetUp() override {
        // The emitter holds a pointer to this fixture, so an engine given a copy of it adds to the
        // same list.
        engine.settings.emitter = [this](const json& event) { events.push_back(event); };
    }
    std::vector<std::string> emitted_paths() const {
        std::vector<std::string> out;
        // Expects finding events; one without an "item" would not fit here.
        for (const auto& e : events) out.push_back(e["item"]["path"]);
        return out;
    }
};

using CheckpointExport = Engine;

TEST_F(CheckpointExport, RecordsCarryOwnerSnapshotAndToolOnlyWhenPresent) {
    OVFinding unreadable = finding("A", "/h/a", "none");
    OVFinding measured = finding("B", "/h/b", "tool");
    measured.owner = "com.example.app";
    measured.snapshot = OVSnapshot{identity(3), "ab", 4096, 2};
    engine.scan_state.findings = {{"A", unreadable}, {"B", measured}};
    // Plans are kept apart from findings and joined by id, so the record for B has to look this
    // one up.
    engine.scan_state.tool_plans["B"] = OVToolPlan{"npm", "/usr/bin/npm-real", "/h/b", identity(9)};

    const auto a = engine.checkpoint_record(unreadable).value();
    // Compared as a whole object, so an "owner", "snapshot" or "tool" key holding null would fail
    // too.
    EXPECT_EQ(a, json({{"item", unreadable.json}}));
    const auto b = engine.checkpoint_record(measured).value();
    EXPECT_EQ(b["owner"], "com.example.app");
    EXPECT_EQ(b["snapshot"], ov_json::to_value(*measured.snapshot).value());
    // Names the key literally. The comparison above uses the same encoder on both sides and could
    // not notice a renamed key.
    EXPECT_EQ(b["snapshot"]["root"]["changeNanos"], 6);
    EXPECT_EQ(
        b["tool"],
        json(
            {{"kind", "npm"}, {"executable", "/usr/bin/npm-real"}, {"cache", "/h/b"}, {"identity", identity_json(9)}}));
}

TEST_F(CheckpointExport, OnlyAFinalCheckpointCarriesEverything) {
    engine.scan_state.findings = {{"A", finding("A", "/h/a", "trash")}, {"B", finding("B", "/h/b", "trash")}};
    // A group is stored once for each member, under that member's path, with the full list as its
    // value: two entries for the first group, and one here for the second.
    engine.scan_state.duplicate_groups = {
        {"/h/a", {"/h/a", "/h/x"}}, {"/h/x", {"/h/a", "/h/x"}}, {"/h/b", {"/h/b", "/h/y"}}};
    engine.scan_state.duplicate_candidates = {{4096, {"/h/a", "/h/x"}}};
    engine.scan_state.digest_cache = {{"/h/a", {identity(1), std::string(64, 'a')}}};
    engine.scan_state.generated_roots = {"/h/build"};

    // Exporting A selects the group entry under A's path "/h/a". The entry under "/h/x" stays out
    // although it lists the same files, because no exported finding has that path.
    const auto one = engine.export_checkpoint(std::vector<std::string>{"A"}, false).value();
    EXPECT_EQ(one["type"], "checkpoint");
    EXPECT_EQ(one["final"], false);
    EXPECT_EQ(one["duplicateGroups"], json({{"/h/a", {"/h/a", "/h/x"}}}));
    EXPECT_EQ(one["duplicateCandidates"], json::object());
    EXPECT_EQ(one["digestCache"], json::object());
    // Generated roots travel with a non-final checkpoint as well, unlike candidates and digests.
    EXPECT_EQ(one["generatedRoots"], json({"/h/build"}));
    ASSERT_EQ(one["items"].size(), 1u);
    EXPECT_EQ(one["items"][0]["item"]["id"], "A");

    // No id list means all findings, and then all three group entries go along.
    const auto all = engine.export_checkpoint(std::nullopt, true).value();
    EXPECT_EQ(all["final"], true);
    EXPECT_EQ(all["duplicateGroups"].size(), 3u);
    // JSON keys are text, so the size 4096 becomes "4096"; the import has to turn it back into a
    // number.
    EXPECT_EQ(all["duplicateCandidates"], json({{"4096", {"/h/a", "/h/x"}}}));
    EXPECT_EQ(all["digestCache"], json({{"/h/a", {{"identity", identity_json(1)}, {"digest", std::string(64, 'a')}}}}));
    EXPECT_EQ(all["items"].size(), 2u);

    // An unknown id exports nothing; no key is ever missing.
    const auto none = engine.export_checkpoint(std::vector<std::string>{"Z"}, false).value();
    EXPECT_EQ(none["items"], json::array());
    EXPECT_EQ(none["duplicateGroups"], json::object());
}

TEST_F(CheckpointExport, PathsThatAreNotUtf8StayOutInsteadOfSpoilingTheLine) {
    // The byte 0xff cannot occur in UTF-8. In a candidate list just that path is dropped and its
    // neighbour stays; a digest entry goes as a whole, since the path is its key.
    engine.scan_state.duplicate_candidates = {{10, {"/h/ok", "/h/bad\xff"}}};
    engine.scan_state.digest_cache = {{"/h/bad\xff", {identity(1), "d"}}};
    const auto all = engine.export_checkpoint(std::nullopt, true).value();
    EXPECT_EQ(all["duplicateCandidates"], json({{"10", {"/h/ok"}}}));
    EXPECT_EQ(all["digestCache"], json::object());
    // The JSON library refuses text that is not UTF-8, so one such path left in would cost the
    // entire line.
    EXPECT_TRUE(ov_json::dump(all).has_value());
}

using CheckpointImport = Engine;

TEST_F(CheckpointImport, ANonFinalCheckpointLeavesCandidatesAndDigestsAlone) {
    // The same checkpoint is imported twice with nothing changed but "final", so any difference in
    // the state comes from that flag.
    json cp = checkpoint(json::array());
    cp["duplicateCandidates"] = {{"4096", {"/h/a"}}};
    cp["digestCache"] = {{"/h/a", {{"identity", identity_json(1)}, {"digest", "d"}}}};
    cp["generatedRoots"] = {"/h/build"};
    cp["duplicateGroups"] = {{"/h/a", {"/h/a", "/h/b"}}};
    ASSERT_TRUE(engine.import_checkpoint(cp, "job"));
    EXPECT_TRUE(engine.scan_state.duplicate_candidates.empty());
    EXPECT_TRUE(engine.scan_state.digest_cache.empty());
    // Roots and groups are taken over before the final checkpoint arrives.
    EXPECT_EQ(engine.scan_state.generated_roots, TextSet{"/h/build"});
    EXPECT_EQ(engine.scan_state.duplicate_groups["/h/a"], (std::vector<std::string>{"/h/a", "/h/b"}));

    cp["final"] = true;
    ASSERT_TRUE(engine.import_checkpoint(cp, "job"));
    EXPECT_EQ(engine.scan_state.duplicate_candidates[4096], std::vector<std::string>{"/h/a"});
    EXPECT_EQ(engine.scan_state.digest_cache.at("/h/a"), (std::pair<OVIdentity, std::string>{identity(1), "d"}));
}

TEST_F(CheckpointImport, CandidateKeysMustBeDecimalIntegers) {
    // One key that the checkpoint repeats and one it does not mention: the first list is replaced,
    // the second stays.
    engine.scan_state.duplicate_candidates = {{4096, {"/old"}}, {7, {"/kept"}}};
    json cp = checkpoint(json::array(), true);
    // "4k" and "" are not numbers, and 99999999999999999999 exceeds the largest 64-bit signed
    // value, 9223372036854775807, so these three are skipped one by one. "-1" is a valid integer
    // and is kept.
    cp["duplicateCandidates"] = {
        {"4096", {"/new"}}, {"4k", {"/x"}}, {"-1", {"/neg"}}, {"", {"/e"}}, {"99999999999999999999", {"/big"}}};
    ASSERT_TRUE(engine.import_checkpoint(cp, "job"));
    const std::map<std::int64_t, std::vector<std::string>> expected{{-1, {"/neg"}}, {7, {"/kept"}}, {4096, {"/new"}}};
    EXPECT_EQ(engine.scan_state.duplicate_candidates, expected);

    // A list that is not all strings makes the whole object count as empty.
    cp["duplicateCandidates"] = {{"8", {"/a"}}, {"9", {1}}};
    ASSERT_TRUE(engine.import_checkpoint(cp, "job"));
    EXPECT_FALSE(engine.scan_state.duplicate_candidates.contains(8));
}

TEST_F(CheckpointImport, ADigestEntryWithoutAFullIdentityEndsTheImportKeepingEarlierOnes) {
    // An identity that is present but lacks one member, unlike "/0" below, which has none at all.
    json broken = identity_json(2);
    broken.erase("nanos");
    // JSON objects are walked in key order, whatever the order here: "/0" and "/1" are skipped for
    // a missing identity and a digest that is no text, "/a" is stored, and "/b" ends the import
    // before "/c".
    json cache = {{"/a", {{"identity", identity_json(1)}, {"digest", "d1"}}},
                  {"/b", {{"identity", broken}, {"digest", "d2"}}},
                  {"/c", {{"identity", identity_json(3)}, {"digest", "d3"}}},
                  {"/0", {{"digest", "no identity"}}},
                  {"/1", {{"identity", identity_json(4)}, {"digest", 5}}}};
    const auto imported = engine.import_digest_cache(cache, std::nullopt);
    ASSERT_FALSE(imported);
    // The error names the missing member.
    EXPECT_NE(imported.error().description().find("nanos"), std::string::npos) << imported.error().description();
    EXPECT_TRUE(engine.scan_state.digest_cache.contains("/a"));
    EXPECT_FALSE(engine.scan_state.digest_cache.contains("/b"));
    EXPECT_FALSE(engine.scan_state.digest_cache.contains("/0"));
    EXPECT_FALSE(engine.scan_state.digest_cache.contains("/1"));
}

TEST_F(CheckpointImport, AnItemAtAKnownPathTakesTheExistingIdAndMembersFollow) {
    // Two findings already hold paths that the incoming group mentions, under ids the worker did
    // not know.
    engine.scan_state.findings = {{"OLD", finding("OLD", "/h/a", "trash", "Exact duplicates")},
                                  {"M", finding("M", "/h/m", "none")}};
    json group = item("NEW", "/h/a", "trash", "Exact duplicates");
    // A member's id follows the finding held at its path: "x" becomes OLD and "y" becomes M.
    // Nothing is held at "/h/z", so "z" stays.
    group["members"] = {
        {{"path", "/h/a"}, {"id", "x"}}, {{"path", "/h/m"}, {"id", "y"}}, {{"path", "/h/z"}, {"id", "z"}}};
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", group}}}), "job"));
    ASSERT_EQ(events.size(), 1u);
    const json& sent = events[0]["item"];
    EXPECT_EQ(events[0]["jobId"], "job");
    EXPECT_EQ(sent["id"], "OLD");
    EXPECT_EQ(sent["members"][0]["id"], "OLD");
    EXPECT_EQ(sent["members"][1]["id"], "M");
    EXPECT_EQ(sent["members"][2]["id"], "z");
    EXPECT_FALSE(engine.scan_state.findings.contains("NEW"));
    // What was stored must equal what was sent, or a later request by id would meet an item the
    // receiver never saw.
    EXPECT_EQ(engine.scan_state.findings.at("OLD").json, sent);
    EXPECT_TRUE(engine.scan_state.scanned_paths.contains("/h/a"));
}

TEST_F(CheckpointImport, AnExactDuplicateGivesWayOnlyToAnother) {
    engine.scan_state.findings = {{"D", finding("D", "/h/a", "trash", "Exact duplicates")}};
    // Both imports succeed although the item is not taken: being outranked is no error. An item
    // without any category counts as something other than an exact duplicate.
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("X", "/h/a", "trash", "Large files")}}}), "job"));
    json no_category = item("Y", "/h/a", "trash");
    no_category.erase("category");
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", no_category}}}), "job"));
    // The finding kept its place unchanged, so there is nothing to announce.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(engine.scan_state.findings.at("D").json["category"], "Exact duplicates");
}

TEST_F(CheckpointImport, TheFinalRepeatOfAnUnchangedFindingIsNotEmittedAgain) {
    // The two items arrive one by one, and the final checkpoint then repeats both, the second with
    // a "bytes" member added.
    const json a = item("A", "/h/a", "trash");
    const json b = item("B", "/h/b", "trash");
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", a}}}), "job"));
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", b}}}), "job"));
    json changed = b;
    changed["bytes"] = 5;
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", a}}, {{"item", changed}}}, true), "job"));
    // Three events for four items: A and B when first seen, and B once more because its JSON
    // changed.
    EXPECT_EQ(emitted_paths(), (std::vector<std::string>{"/h/a", "/h/b", "/h/b"}));
    EXPECT_EQ(engine.scan_state.findings.size(), 2u);
}

TEST_F(CheckpointImport, OverlappingCleanupsBecomeGuidance) {
    const std::string reason =
        "Contains individually reviewed findings. Select those files separately to avoid overlapping cleanup.";
    // An item inside a cleanup finding: the finding becomes guidance and is sent again.
    engine.scan_state.findings = {{"AB", finding("AB", "/a/b", "trash")}, {"ABC2", finding("ABC2", "/a/bc", "trash")}};
    // "/a/b/c" begins with "/a/b" followed by a slash, so AB contains it; in ABC2's path the next
    // character is "c" instead.
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("C", "/a/b/c", "trash")}}}), "job"));
    EXPECT_EQ(engine.scan_state.findings.at("AB").json["action"], "guide");
    EXPECT_EQ(engine.scan_state.findings.at("AB").json["tier"], "review");
    EXPECT_EQ(engine.scan_state.findings.at("AB").json["reason"], reason);
    EXPECT_EQ(engine.scan_state.findings.at("ABC2").json["action"], "trash");  // /a/bc is no folder of /a/b/c
    EXPECT_EQ(engine.scan_state.findings.at("C").json["action"], "trash");
    // The demoted parent is sent before the item that caused it, so a receiver does not see the
    // two as overlapping cleanups.
    EXPECT_EQ(emitted_paths(), (std::vector<std::string>{"/a/b", "/a/b/c"}));

    // An item holding a tool finding: the item becomes guidance, the finding stays.
    events.clear();
    OVMacEngine other(dir.path());
    // The copied emitter still writes into this fixture's events, which is why they were cleared
    // first.
    other.settings.emitter = engine.settings.emitter;
    // Here the finding held is the inner one. T lies inside "/x/y", while N's folder "yz" does
    // not.
    other.scan_state.findings = {{"T", finding("T", "/x/y/z", "tool")}, {"N", finding("N", "/x/yz", "tool")}};
    ASSERT_TRUE(other.import_checkpoint(checkpoint({{{"item", item("Y", "/x/y", "trash")}}}), "job"));
    EXPECT_EQ(other.scan_state.findings.at("Y").json["action"], "guide");
    EXPECT_EQ(other.scan_state.findings.at("Y").json["reason"], reason);
    EXPECT_EQ(other.scan_state.findings.at("T").json["action"], "tool");
    // T did not change, so the new item is the single event.
    EXPECT_EQ(emitted_paths(), std::vector<std::string>{"/x/y"});

    // Guidance settles nothing, and a finding that became guidance no longer counts.
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("D", "/a/b/d", "guide")}}}), "job"));
    // AB, the parent of this path, is already guidance, and D beside it is guidance as well.
    // Neither is a cleanup any more, so E keeps its action.
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("E", "/a/b/e", "trash")}}}), "job"));
    EXPECT_EQ(engine.scan_state.findings.at("E").json["action"], "trash");
}

// The tests write to findings directly here, so whatever an import remembers about paths has to be
// checked against the map and not trusted from the import before.
TEST_F(CheckpointImport, TheIndexFollowsFindingsAddedBetweenImports) {
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("A", "/a/b", "trash")}}}), "job"));
    // Findings that reach the engine other than through an import.
    engine.scan_state.findings["B"] = finding("B", "/q", "trash");
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("C", "/q/r", "trash")}}}), "job"));
    // B was not added by an import, yet the item inside it still turned it into guidance.
    EXPECT_EQ(engine.scan_state.findings.at("B").json["action"], "guide");
    // Clearing the map removes A too; the next import reuses A's old path, and the item must not
    // take over A's id.
    engine.scan_state.findings.clear();
    engine.scan_state.findings["Z"] = finding("Z", "/w", "trash");
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("Y", "/a/b", "trash")}}}), "job"));
    EXPECT_TRUE(engine.scan_state.findings.contains("Y"));  // /a/b is no longer held by A
}

TEST_F(CheckpointImport, MalformedPartsAreSkippedAndABadSnapshotStopsTheImport) {
    // A snapshot that has its root, fingerprint and bytes but lacks its remaining member.
    json bad_snapshot = {{"root", identity_json(1)}, {"fingerprint", "f"}, {"bytes", 1}};
    // Taken in order: the first three lack an id, a path or the item itself and are skipped. A is
    // stored without its owner, since 5 is not a text. B's snapshot does not decode, which ends
    // the import, so C is not reached.
    const json items = {
        {{"item", {{"path", "/no/id"}}}},
        {{"item", {{"id", "no-path"}}}},
        {{"nothing", 1}},
        {{"item", item("A", "/h/a", "trash")}, {"owner", 5}},
        {{"item", item("B", "/h/b", "trash")}, {"snapshot", bad_snapshot}},
        {{"item", item("C", "/h/c", "trash")}},
    };
    const auto imported = engine.import_checkpoint(checkpoint(items), "job");
    ASSERT_FALSE(imported);
    // A alone remains: a failed import keeps what it had already stored, and B is not stored
    // without its snapshot.
    EXPECT_EQ(engine.scan_state.findings.size(), 1u);
    EXPECT_FALSE(engine.scan_state.findings.at("A").owner.has_value());
    // Items of another type throughout count as none.
    ASSERT_TRUE(engine.import_checkpoint(checkpoint({{{"item", item("D", "/h/d", "trash")}}, 5}), "job"));
    // The 5 beside it makes the whole list count as empty, so even the well-formed D is not taken.
    EXPECT_FALSE(engine.scan_state.findings.contains("D"));
}

TEST_F(CheckpointImport, ACancelledJobImportsNothing) {
    // No worker was ever entered for this job; the cancel is remembered by the job's name, and the
    // import asks for it.
    engine.cancel("job");
    const auto imported = engine.import_checkpoint(checkpoint({{{"item", item("A", "/h/a", "trash")}}}), "job");
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().description(), "Cancelled");
    EXPECT_TRUE(engine.scan_state.findings.empty());
}

TEST_F(CheckpointImport, AToolPlanIsKeptOnlyWhenThisEngineFindsTheSameProgramForThatCache) {
    // An executable script is enough for a plan, since making one here needs a program of that
    // name in the tool folders.
    write_file(dir / "bin/npm", "#!/bin/sh\n");
    ::chmod((dir / "bin/npm").c_str(), 0755);
    engine.scan_state.tool_plans.clear();
    engine.settings.tool_folders = {dir / "bin"};
    // The plan this engine makes by itself is the yardstick: an imported plan has to agree with
    // it.
    const auto own = engine.make_tool_plan("npm", "/h/npm/_cacache").value();
    const json own_identity = ov_json::to_value(own.executable_identity).value();

    // Each case after the first departs from the engine's own plan in one respect, so a rejection
    // can be traced to that respect.
    const struct {
        const char* name;
        std::string kind;
        std::string executable;
        std::string cache;
        json identity;
        bool kept;
    } cases[] = {
        {"its own", "npm", own.executable, "/h/npm/_cacache", own_identity, true},
        {"another program", "npm", "/usr/bin/true", "/h/npm/_cacache", own_identity, false},
        {"another identity", "npm", own.executable, "/h/npm/_cacache", identity_json(1), false},
        {"another cache", "npm", own.executable, "/h/other", own_identity, false},
        {"an unknown kind", "sh", own.executable, "/h/npm/_cacache", own_identity, false},
        {"a dotted cache", "npm", own.executable, "/h/npm/x/../_cacache", own_identity, false},
    };
    for (const auto& c : cases) {
        // A new engine for each case, so that a plan kept in one cannot appear in the next.
        OVMacEngine fresh(dir.path());
        fresh.settings.tool_folders = engine.settings.tool_folders;
        // In the dotted case the item sits at the same dotted text as the cache. The two therefore
        // agree, and it is the dots that rule the plan out.
        const std::string at = c.cache.find("..") != std::string::npos ? c.cache : "/h/npm/_cacache";
        const json entry = {
            {"item", item("T", at, "tool")},
            {"tool", {{"kind", c.kind}, {"executable", c.executable}, {"cache", c.cache}, {"identity", c.identity}}}};
        ASSERT_TRUE(fresh.import_checkpoint(checkpoint({entry}), "job")) << c.name;
        // A refused plan is no error and does not cost the finding, which stays without one.
        EXPECT_TRUE(fresh.scan_state.findings.contains("T")) << c.name;
        EXPECT_EQ(fresh.scan_state.tool_plans.contains("T"), c.kept) << c.name;
    }
    // An identity that does not decode ends the import; the finding stays.
    OVMacEngine fresh(dir.path());
    // The identity is a number instead of an object, which is a decoding failure and not a mere
    // mismatch.
    const json entry = {
        {"item", item("T", "/h/npm/_cacache", "tool")},
        {"tool", {{"kind", "npm"}, {"executable", "/x"}, {"cache", "/h/npm/_cacache"}, {"identity", 1}}}};
    EXPECT_FALSE(fresh.import_checkpoint(checkpoint({entry}), "job"));
    // The finding is stored before its plan is read, so it outlasts the failure.
    EXPECT_TRUE(fresh.scan_state.findings.contains("T"));
    EXPECT_FALSE(fresh.scan_state.tool_plans.contains("T"));
}

TEST_F(CheckpointImport, ARoundTripKeepsSnapshotOwnerAndPlan) {
    write_file(dir / "bin/uv", "#!/bin/sh\n");
    ::chmod((dir / "bin/uv").c_str(), 0755);
    // Plays the sending side; the fixture's engine is the receiver, with a state of its own.
    OVMacEngine worker(dir.path());
    worker.settings.tool_folders = {dir / "bin"};
    const auto plan = worker.make_tool_plan("uv", "/h/uv").value();
    OVFinding f = finding("U", "/h/uv", "tool");
    f.owner = "com.example.uv";
    f.snapshot = OVSnapshot{identity(2), "ff", 8192, 3};
    worker.scan_state.findings = {{"U", f}};
    worker.scan_state.tool_plans = {{"U", plan}};
    const auto exported = worker.export_checkpoint(std::nullopt, true).value();

    // Without the same tool folders the receiver would not find the program, and would drop the
    // plan.
    engine.settings.tool_folders = worker.settings.tool_folders;
    // Goes through text and back, as a line between two processes would, so anything that does not
    // survive as JSON shows up here.
    ASSERT_TRUE(engine.import_checkpoint(json::parse(ov_json::dump(exported).value()), "job"));
    const auto& got = engine.scan_state.findings.at("U");
    EXPECT_EQ(got.url, "/h/uv");
    EXPECT_EQ(got.owner, f.owner);
    EXPECT_EQ(got.snapshot, f.snapshot);
    EXPECT_EQ(got.json, f.json);
    ASSERT_TRUE(engine.scan_state.tool_plans.contains("U"));
    // The receiver takes the plan after finding the same program itself.
    EXPECT_EQ(engine.scan_state.tool_plans.at("U").executable, plan.executable);
}

// One item of a checkpoint in short form; the remaining members come from item().
struct Import {
    std::string id;
    std::string path;
    std::string action;
};

json items_of(const std::vector<Import>& imports) {
    json out = json::array();
    for (const auto& i : imports) out.push_back(json{{"item", item(i.id, i.path, i.action)}});
    return out;
}

// Whatever order ids and paths are reused in, every finding keeps its own
// id and path, and none is lost to a later one.
TEST_F(CheckpointImport, ReusedIdsAndPathsNeverLoseOrMixUpFindings) {
    // Expected results are keyed by path, because ids may be changed on the way. In the first case
    // X is used for "/r/a/f" and again for "/r/b", so the second needs another id, and "/r/a" then
    // becomes guidance because it holds "/r/a/f". In the last case Y names "/r/a" and then
    // "/r/a/g", which likewise must end as two findings.
    const struct {
        const char* name;
        std::vector<Import> first;  // a checkpoint that is not final
        std::vector<Import> last;   // then a final one
        std::map<std::string, std::string> actions;  // path to resulting action
    } cases[] = {
        {"an id reused at another path, then a parent",
         {{"X", "/r/a/f", "trash"}, {"X", "/r/b", "none"}, {"Y", "/r/a", "trash"}},
         {},
         {{"/r/a/f", "trash"}, {"/r/b", "none"}, {"/r/a", "guide"}}},
        {"one id at two paths across checkpoints", {{"X", "/r/a", "trash"}}, {{"X", "/r/b", "trash"}},
         {{"/r/a", "trash"}, {"/r/b", "trash"}}},
        {"two ids at one path", {{"X", "/r/a", "trash"}, {"Y", "/r/a", "trash"}}, {}, {{"/r/a", "trash"}}},
        {"a child reusing its parent's id", {{"X", "/r/a", "trash"}}, {{"X", "/r/a/f", "trash"}},
         {{"/r/a", "guide"}, {"/r/a/f", "trash"}}},
        {"a parent reusing its child's id", {{"X", "/r/a/f", "trash"}, {"X", "/r/a", "trash"}}, {},
         {{"/r/a/f", "trash"}, {"/r/a", "guide"}}},
        {"the child again in the final one", {{"X", "/r/a/f", "trash"}},
         {{"Y", "/r/a", "trash"}, {"X", "/r/a/f", "trash"}, {"Y", "/r/a/g", "tool"}},
         {{"/r/a", "guide"}, {"/r/a/f", "trash"}, {"/r/a/g", "tool"}}},
    };
    for (const auto& c : cases) {
        OVMacEngine fresh(dir.path());
        // Begins a scan for job "j", the same job that both imports name.
        fresh.reset_scan("j");
        ASSERT_TRUE(fresh.import_checkpoint(checkpoint(items_of(c.first)), "j")) << c.name;
        // An empty second list means that the case has a single checkpoint, so no final one is
        // imported.
        if (!c.last.empty()) {
            ASSERT_TRUE(fresh.import_checkpoint(checkpoint(items_of(c.last), true), "j")) << c.name;
        }
        std::map<std::string, std::string> actions;
        for (const auto& [id, f] : fresh.scan_state.findings) {
            // A finding carries its id as map key, as member and in its JSON. If a new id were
            // written to just some of them, these checks would fail.
            EXPECT_EQ(f.id, id) << c.name;
            EXPECT_EQ(f.json["id"], id) << c.name;
            EXPECT_EQ(f.json["path"], f.url) << c.name;
            // emplace refuses a key it already has, so a false here means two findings share one
            // path.
            EXPECT_TRUE(actions.emplace(f.url, f.json["action"]).second) << c.name << ": two findings at " << f.url;
        }
        EXPECT_EQ(actions, c.actions) << c.name;
    }
}

TEST_F(CheckpointImport, DottedPathsAreJudgedOnTheirStandardForm) {
    engine.reset_scan("j");
    // In standard form this is "/etc/passwd", since the two ".." cancel "a" and "r". The text
    // begins with "/r/a/" but the location is outside it.
    const std::string escape = "/r/a/../../etc/passwd";
    ASSERT_TRUE(engine.import_checkpoint(
        checkpoint(items_of({{"X", "/r/a", "trash"}, {"Y", "/r/a/../b", "trash"}, {"Z", escape, "trash"}})), "j"));
    std::map<std::string, std::string> actions;
    for (const auto& [id, f] : engine.scan_state.findings) actions[f.url] = f.json["action"];
    // Stored as given, but "/r/a/../b" is no part of "/r/a".
    EXPECT_EQ(actions, (std::map<std::string, std::string>{
                           {"/r/a", "trash"}, {"/r/a/../b", "trash"}, {escape, "trash"}}));
    // Importing a path does not permit acting on it: check_path judges the standard form and
    // refuses.
    const auto checked = engine.check_path(escape, false, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().description(), "Protected location");
    // The standard form is "/r/.Trash/y", so a detour through "x" does not hide the protected
    // folder.
    EXPECT_TRUE(engine.is_protected("/r/x/../.Trash/y", false, false));
}

}  // namespace
