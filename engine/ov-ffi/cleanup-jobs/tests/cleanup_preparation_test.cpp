/*
 * Tests the calls that turn selected scan findings into a cleanup plan: which refusal comes first,
 * when the running-app observation is used up, how tool and file selections appear in the plan,
 * and what the store holds after a failed commit. The fixture registers one scan in the engine's
 * memory, while its findings reach the store only through scanned. A test therefore calls scanned,
 * then observe, then prepare or refusal, and must observe again after a call that got far enough
 * to spend the observation.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing.hpp"
#include "ov_ffi/plan_fixture.hpp"
#include "ov_ffi/engine_test.hpp"
#include "ov_ffi/tool_home.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using ov_core::policy::ToolKind;
using ov_ffi::testing::PlanFixture;
using ov_store::JobStatus;

// The refusal when no observation is held, whether none was submitted or an earlier call spent it.
constexpr std::string_view kObservation = "Fresh native running-app observation required";
constexpr const char* kScan = "scan";

// An engine whose completed scan approved the home of fake npm, pip and uv
// caches, with files beside them in "Documents".
class Preparation : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::filesystem::create_directories(tools_.home + "/.Trash");
        // SQLite does not create missing folders, so the history folder must exist before the
        // database in it is opened.
        std::filesystem::create_directories(tools_.history);
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(tools_.history + "/engine.sqlite").has_value());
        auto lock = take_engine();
        ScanContext context;
        context.roots = {tools_.home};
        context.home = tools_.home;
        context.history = tools_.history;
        // This in-memory context is what gives the scan its authority. It is registered under
        // kScan alone, so a call naming another job, such as "other-scan", is refused whatever the
        // store holds.
        lock->engine().scan_jobs.scans.emplace(kScan, std::move(context));
    }

    const ov_store::Store& store() { return engine().store; }
    // The engine without its lock: the tests run on one thread.
    Engine& engine() { return *engine_slot().engine; }

    std::string document(const std::string& name) {
        const std::string path = tools_.home + "/Documents/" + name;
        std::filesystem::create_directories(tools_.home + "/Documents");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the caller makes a finding from the path. Different names also give different
        // contents.
        std::ofstream(path) << name;
        return path;
    }
    // A completed scan of the given findings; answers their ids.
    std::vector<std::string> scanned(const std::vector<json>& findings) {
        // The ids come back in the order of the findings, so ids[i] in a test belongs to the i-th
        // finding passed in.
        ov_ffi::testing::ToolHome::add_scan(store(), kScan, findings);
        std::vector<std::string> ids;
        for (const json& f : findings) ids.push_back(f["id"]);
        return ids;
    }
    json tool(ToolKind kind) const {
        // Indexed by the enumerator's value, so ToolKind must number npm, pip and uv as 0, 1 and
        // 2. A reordering would give findings the wrong ids, and a further kind would read past
        // the end.
        static constexpr const char* kIds[] = {"tool-npm", "tool-pip", "tool-uv"};
        return tools_.finding(kind, kIds[static_cast<int>(kind)]);
    }
    void observe() { ASSERT_TRUE(submit_running_owners(json::array({"Finder"})).has_value()); }
    bool observation_held() { return engine().running_owners.has_value(); }

    // Runs a confirmed preparation with the fixture's own tool candidates and answers the parsed
    // plan, or the engine's error text unchanged.
    Outcome<json> prepare(const std::vector<std::string>& ids, const std::string& job = kScan) {
        auto text = prepare_cleanup_json(job, json(ids).dump(), true, tools_.candidates);
        if (!text) return std::unexpected(text.error());
        auto plan = ov_json::parse_value(*text).value();
        // the text is the plan's canonical form, byte for byte
        EXPECT_EQ(*text, ov_json::dump(plan).value());
        return plan;
    }
    // Turns either outcome into text, so that a selection accepted by mistake shows up as
    // "planned" in the failed comparison.
    std::string refusal(const std::vector<std::string>& ids, const std::string& job = kScan) {
        auto r = prepare(ids, job);
        return r ? "planned" : r.error();
    }
    std::vector<ov_store::Job> jobs(std::string_view kind) {
        std::vector<ov_store::Job> out;
        // Held in a named variable because looping straight over value() of a temporary result can
        // leave the loop on a destroyed vector, depending on the compiler's range-for rules.
        const auto all = store().jobs().value();
        for (const auto& j : all)
            if (j.kind == kind) out.push_back(j);
        return out;
    }

    // Must stay declared before tools_, whose initialiser uses its path; members are initialised
    // in declaration order.
    test_support::TempDir dir_;
    ov_ffi::testing::ToolHome tools_{dir_.path()};
};

TEST_F(Preparation, ChecksBeforeTheLockNeedNoEngine) {
    // With no engine, a call that gets as far as the lock answers "Initialize the local engine
    // first". Any other text below therefore proves that its check ran earlier.
    runtime::testing::reset_engine_for_tests();
    // The selection is both unconfirmed and repeated, and the missing confirmation is reported
    // first.
    EXPECT_EQ(prepare_cleanup_json(kScan, R"(["a","a"])", false).error(), "Confirm individual reviewed selections");
    EXPECT_EQ(prepare_cleanup_json(kScan, "[]", true).error(), "Confirm individual reviewed selections");
    EXPECT_EQ(prepare_cleanup_json(kScan, R"(["a","a"])", true).error(), "Repeated selection");
    EXPECT_THAT(prepare_cleanup_json(kScan, R"(["a",1])", true).error(), ::testing::HasSubstr("string"));
    EXPECT_EQ(prepare_cleanup_json(kScan, R"(["a"])", true).error(), "Initialize the local engine first");
    // the folder photo call leaves confirmation to its builder, under the lock
    EXPECT_EQ(prepare_folder_photo_cleanup_json(kScan, "photos", "[]", {}, false, {}).error(),
              "Initialize the local engine first");
}

TEST_F(Preparation, ScanAuthorityComesBeforeTheObservationWhichIsThenSpent) {
    const auto ids = scanned({PlanFixture::finding(document("a.txt"))});
    // The scan is known here, so only the missing observation is left to refuse the call.
    EXPECT_EQ(refusal(ids), kObservation);
    EXPECT_EQ(refusal(ids, "other-scan"), kScanAuthorityUnavailable);
    observe();
    // An unknown scan gives the same refusal with an observation as without one, and leaves the
    // observation in place for the next call.
    EXPECT_EQ(refusal(ids, "other-scan"), kScanAuthorityUnavailable);
    EXPECT_TRUE(observation_held());
    // The observation is taken before the selection is judged, so even a refused selection costs
    // one.
    EXPECT_EQ(refusal({"file-unknown", ids[0]}), "Unknown selection");
    EXPECT_FALSE(observation_held());
    EXPECT_EQ(refusal(ids), kObservation);
    observe();
    EXPECT_EQ(refusal(ids), "planned");
    // The successful plan spent it too, so the same selection is refused until the next observe.
    EXPECT_EQ(refusal(ids), kObservation);
}

TEST_F(Preparation, SelectionRefusalsInTheirOrder) {
    json pathless = tool(ToolKind::pip);
    pathless.erase("path");
    json scopeless = tool(ToolKind::uv);
    scopeless["toolPlan"].erase("mutationRoot");
    scopeless["id"] = "scopeless";
    const std::string inside = tools_.home + "/.npm/notes.txt";
    std::ofstream(inside) << "notes";
    // The cases below pick by this order: 0 has no path, 1 has no mutation root, 2 is the npm
    // finding and 3 is the file inside .npm.
    const auto ids = scanned({pathless, scopeless, tool(ToolKind::npm), PlanFixture::finding(inside)});
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string text;
    };
    // The first case pairs two bad ids to show that the unknown one is reported ahead of the
    // pathless one. The last selects the file before the tool, so the overlap must be found in
    // that order as well.
    const Case cases[] = {
        {"unknown first, pathless second", {"file-none", ids[0]}, "Unknown selection"},
        {"an owning-tool finding without a path", {ids[0]}, "Missing selection path"},
        {"an owning-tool finding without a mutation root", {ids[1]}, "Tool mutation scope missing"},
        {"a file inside a tool's mutation root", {ids[3], ids[2]}, "selection overlaps an ancestor or descendant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal spends the observation. Without a new one, every case after the first would
        // answer kObservation instead of its own text.
        observe();
        EXPECT_EQ(refusal(c.ids), c.text);
    }
    // A refused selection must leave no job of either kind behind.
    EXPECT_TRUE(jobs("toolCleanup").empty());
    EXPECT_TRUE(jobs("cleanup").empty());
}

TEST_F(Preparation, ToolOnlyFileOnlyAndMixedPlans) {
    const auto ids = scanned({tool(ToolKind::pip), tool(ToolKind::uv), PlanFixture::finding(document("a.txt"))});
    observe();
    // Selected in the opposite order to the scan, to show that the tools list follows the
    // selection.
    auto tools_only = prepare({ids[1], ids[0]});
    ASSERT_TRUE(tools_only.has_value()) << tools_only.error();
    const json& listed = (*tools_only)["tools"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["findingId"], ids[1]);
    EXPECT_EQ(listed[1]["findingId"], ids[0]);
    EXPECT_THAT(listed[0]["jobId"].get<std::string>(), ::testing::MatchesRegex("tool-cleanup-[0-9a-f]{64}"));
    // Comparing the whole object also proves that a plan without files has no
    // requiresNativeNoReplaceMove key, and that the first tool's job id serves as its
    // cleanupJobId.
    EXPECT_EQ(*tools_only, (json{{"authorized", true},
                                 {"cleanupJobId", listed[0]["jobId"]},
                                 {"entries", json::array()},
                                 {"scanJobId", kScan},
                                 {"tools", listed}}));
    // The tool job is already running in the store when the plan is answered.
    EXPECT_EQ(store().job(listed[1]["jobId"].get<std::string>()).value().status, JobStatus::Running);

    observe();
    auto files_only = prepare({ids[2]});
    ASSERT_TRUE(files_only.has_value()) << files_only.error();
    EXPECT_EQ((*files_only)["tools"], json::array());
    EXPECT_THAT((*files_only)["cleanupJobId"].get<std::string>(), ::testing::StartsWith("cleanup-"));
    EXPECT_EQ((*files_only)["entries"].size(), 1u);
    EXPECT_TRUE((*files_only)["requiresNativeNoReplaceMove"]);

    observe();
    auto mixed = prepare({tool(ToolKind::npm)["id"], ids[2]});
    EXPECT_EQ(mixed.error(), "Unknown selection");  // npm was never scanned
    // The refused call above used up its observation.
    observe();
    // Both findings were planned earlier in this test, and that does not stop a new plan. With a
    // file in the selection, cleanupJobId names the file job even though the tool was selected
    // first.
    mixed = prepare({ids[0], ids[2]});
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    EXPECT_THAT((*mixed)["cleanupJobId"].get<std::string>(), ::testing::StartsWith("cleanup-"));
    ASSERT_EQ((*mixed)["tools"].size(), 1u);
    EXPECT_EQ((*mixed)["tools"][0]["findingId"], ids[0]);
}

TEST_F(Preparation, RefusedCommitAbortsEveryEntryOfThePlan) {
    const auto ids = scanned(
        {tool(ToolKind::pip), PlanFixture::finding(document("a.txt")), PlanFixture::finding(document("b.txt"))});
    // Makes just the insert of a tool job fail, so the file entries are already stored when the
    // commit is refused. A TEMP trigger exists only on the connection that created it, so it has
    // to be made through the engine's own store.
    ASSERT_TRUE(ov_store::testing::exec(store(),
                                        "CREATE TEMP TRIGGER no_tool_jobs BEFORE INSERT ON jobs "
                                        "WHEN NEW.data LIKE '%toolCleanup%' BEGIN SELECT RAISE(ABORT, 'no room'); END")
                    .has_value());
    observe();
    const std::string text = refusal({ids[0], ids[2], ids[1]});
    EXPECT_THAT(text, ::testing::HasSubstr("no room"));
    const auto cleanups = jobs("cleanup");
    // The file job and its two entries stay in the store after the refusal. Each entry carries the
    // full refusal text as its terminal error, so none of them still looks ready to run.
    ASSERT_EQ(cleanups.size(), 1u);
    const auto entries = store().cleanup_entries(cleanups[0].id).value();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) EXPECT_EQ(e.terminal_error, "Preparation aborted before execution: " + text);
    EXPECT_TRUE(jobs("toolCleanup").empty());
}

TEST_F(Preparation, EveryValidationIsAFullPreparation) {
    const auto ids = scanned({PlanFixture::finding(document("a.txt"))});
    std::set<std::string> made;
    for (int i = 0; i < 2; ++i) {
        // Validation spends an observation just as preparation does, so each round needs its own.
        observe();
        auto text = validate_cleanup_json(kScan, json(ids).dump(), true, tools_.candidates);
        ASSERT_TRUE(text.has_value()) << text.error();
        made.insert(ov_json::parse_value(*text).value()["cleanupJobId"].get<std::string>());
    }
    // The set drops equal ids, so a size of 2 proves that each call made a new job instead of
    // answering with the first one.
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(jobs("cleanup").size(), 2u);
}

TEST_F(Preparation, FolderPhotoCallSpendsTheObservationBeforeItsOwnChecks) {
    // Answers with a text of its own, so a call that got as far as the review check would show
    // "reviewed" in place of the expected refusal.
    const cleanup::ReviewedGroupsFn never =
        [](std::string_view, const std::vector<json>&, const std::set<std::string>&,
           const std::set<std::string>&) -> ov_ffi::Outcome<std::vector<cleanup::ReviewedGroup>> {
        return std::unexpected(std::string("reviewed"));
    };
    observe();
    EXPECT_EQ(prepare_folder_photo_cleanup_json("other-scan", "photos", R"(["a"])", {}, true, never).error(),
              kScanAuthorityUnavailable);
    // The ids are an object, not an array. This is refused while the observation is still held, as
    // is the unknown scan above.
    EXPECT_FALSE(prepare_folder_photo_cleanup_json(kScan, "photos", R"({"a":1})", {}, true, never).has_value());
    EXPECT_TRUE(observation_held());
    // The missing confirmation is noticed only after the observation has been taken, which is why
    // the confirmed call that follows finds none.
    EXPECT_EQ(prepare_folder_photo_cleanup_json(kScan, "photos", R"(["a"])", {}, false, never).error(),
              "Explicit confirmation and individual folder photos required");
    EXPECT_EQ(prepare_folder_photo_cleanup_json(kScan, "photos", R"(["a"])", {}, true, never).error(), kObservation);
}

// The photo review's own check, through the default: review groups stored as
// the findings of a completed photo job of the folder scan's photos.
TEST_F(Preparation, FolderPhotoPlansRunTheRealReviewCheck) {
    std::vector<json> files;
    // The first two photos form the review group below; the third belongs to no group.
    for (int i = 0; i < 3; ++i) {
        json f = PlanFixture::finding(document("p" + std::to_string(i) + ".jpg"));
        f["action"] = "guide";  // the scan offers photos for review only
        files.push_back(std::move(f));
    }
    const auto ids = scanned(files);
    // Repeats the identity and path of the scan's finding, so that the group and the scan describe
    // the same file.
    const auto member = [&](int i) {
        return json{{"assetId", ids[i]},        {"source", "folder"}, {"identity", files[i]["identity"]},
                    {"path", files[i]["path"]}, {"favorite", false},  {"isFavorite", false},
                    {"protected", false},       {"manualKeep", false}};
    };
    const json group{{"id", "similar-1"}, {"category", "similar"}, {"members", json::array({member(0), member(1)})}};
    ASSERT_TRUE(store().create_job("photos", "photos").has_value());
    // The group is recorded while the job is running, and the job is completed only afterwards.
    ASSERT_TRUE(store().transition_job("photos", JobStatus::Running, false).has_value());
    ASSERT_TRUE(store().record_batch("photos", {{"type", "batch"}}, {{"similar-1", group}}, std::nullopt).has_value());
    ASSERT_TRUE(store().transition_job("photos", JobStatus::Completed, false).has_value());

    struct Case {
        std::vector<std::string> selected, keeps;
        std::string text;
    };
    // In order: taking both members leaves the group without a keeper, the third photo was never
    // reviewed, a photo cannot be both selected and kept, and taking only the first leaves the
    // second as keeper.
    const Case cases[] = {
        {{ids[0], ids[1]}, {}, "Keep at least one unchanged photo in every reviewed group"},
        {{ids[2]}, {}, "A selected photo is absent from completed review groups"},
        {{ids[0]}, {ids[0]}, "A selected photo is a manual keep"},
        {{ids[0]}, {}, "planned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        observe();
        auto text = prepare_folder_photo_cleanup_json(kScan, "photos", json(c.selected).dump(), c.keeps, true);
        ASSERT_EQ(text ? "planned" : text.error(), c.text);
        // Only the last case yields a plan to look into.
        if (!text) continue;
        const json plan = ov_json::parse_value(*text).value();
        ASSERT_EQ(plan["entries"].size(), 1u);
        const json& proofs = plan["entries"][0]["duplicateProof"]["photoGroups"];
        ASSERT_EQ(proofs.size(), 1u);
        EXPECT_EQ(proofs[0]["groupId"], "similar-1");
        EXPECT_EQ(proofs[0]["category"], "similar");
        EXPECT_EQ(proofs[0]["photoJobId"], "photos");
        EXPECT_EQ(proofs[0]["selectedAssetIds"], json::array({ids[0]}));
        ASSERT_EQ(proofs[0]["keepers"].size(), 1u);
        // The group holds photos 0 and 1; with 0 selected, 1 is left as the only keeper. Keepers
        // in such a proof are what recheck_keepers looks at again before a move to the Trash.
        EXPECT_EQ(proofs[0]["keepers"][0]["id"], ids[1]);
    }
}

}  // namespace
}  // namespace ov_ffi::runtime
