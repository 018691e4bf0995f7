#include <filesystem>

#include <gmock/gmock.h>

#include "ov_ffi/cleanup_authority.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "plan_fixture.hpp"

namespace {

using nlohmann::json;
using ov_ffi::cleanup::Outcome;
using ov_ffi::testing::PlanFixture;
using ov_store::JobStatus;
namespace rt = ov_ffi::runtime;

// Answered when no unspent observation of the running apps is available.
constexpr std::string_view kObservation = "Fresh native running-app observation required";
constexpr std::string_view kNoAuthority = "Scan authority unavailable; prepare a new scan";

class Preparation : public PlanFixture {
public:
    // The order matters: the base fixture supplies the paths, the reset clears the engine state,
    // and initialize opens the store. Only then can the scan authority be installed and its job be
    // created and set running, ready for saved() to record findings under it.
    void SetUp() override {
        PlanFixture::SetUp();
        rt::testing::reset_engine_for_tests();
        ASSERT_TRUE(rt::initialize(history_ + "/engine.sqlite").has_value());
        ASSERT_TRUE(rt::testing::install_scan_for_tests(kScan, roots_, home_, history_).has_value());
        engine_store([](const ov_store::Store& s) {
            ASSERT_TRUE(s.create_job(kScan, "filesystem").has_value());
            ASSERT_TRUE(s.transition_job(kScan, JobStatus::Running, false).has_value());
        });
        // Stands in for tool validation by answering one intent per id, in the order given. The
        // job numbers continue across calls within a test, so a second preparation does not start
        // again at 1.
        tools_.validate = [this](const ov_store::Store&, std::string_view, const std::vector<std::string>& ids, bool,
                                 const std::string&, const std::string&, const std::vector<std::string>&,
                                 const std::set<std::string>&) -> Outcome<std::vector<json>> {
            ++validations_;
            std::vector<json> intents;
            for (const auto& id : ids)
                intents.push_back(json{{"findingId", id}, {"jobId", "tool-cleanup-" + std::to_string(++tool_jobs_)}});
            return intents;
        };
        // Counts the intents before looking at the configured refusal, so committed_ records what
        // was offered, even when the commit is refused.
        tools_.commit = [this](const ov_store::Store&, const std::vector<json>& intents) -> Outcome<void> {
            committed_ += intents.size();
            if (commit_refusal_) return std::unexpected(*commit_refusal_);
            return {};
        };
    }
    void TearDown() override { rt::testing::reset_engine_for_tests(); }

    void engine_store(const std::function<void(const ov_store::Store&)>& use) {
        ASSERT_TRUE(rt::testing::with_store_for_tests(use).has_value());
    }
    // Submits one observation. A preparation that gets past the scan authority check uses it up,
    // whether it then succeeds or not.
    void observe() { ASSERT_TRUE(rt::submit_running_owners(json::array({"Finder"})).has_value()); }

    // Saves the findings into the engine's store and answers their ids.
    std::vector<std::string> saved(const std::vector<json>& findings) {
        // Ids are collected in the order of the findings, so tests can refer to them by position.
        std::vector<std::string> ids;
        engine_store([&](const ov_store::Store& s) {
            std::vector<ov_store::FindingWrite> writes;
            for (const json& f : findings) {
                writes.emplace_back(f["id"], f);
                ids.push_back(f["id"]);
            }
            ASSERT_TRUE(s.record_batch(kScan, {{"type", "batch"}}, writes, std::nullopt).has_value());
        });
        return ids;
    }
    // The folder is created before the finding is made from it. Cache and mutation root are the
    // same path, so the tool's scope is the whole folder; tests erase keys from the result to get
    // malformed findings.
    json tool_finding(const std::string& relative) {
        const std::string cache = root_ + "/" + relative;
        std::filesystem::create_directories(cache);
        json f = finding(cache);
        f["action"] = "tool";
        f["toolPlan"] = {{"kind", "npm"}, {"cache", cache}, {"mutationRoot", cache}};
        return f;
    }

    // Sends the ids as a JSON array and parses the plan, passing a refusal on as text. The value()
    // call treats a plan that is not valid JSON as a broken test.
    Outcome<json> prepare(const std::vector<std::string>& ids, bool confirmed = true) {
        auto text = rt::prepare_cleanup_json(kScan, json(ids).dump(), confirmed, tools_);
        if (!text) return std::unexpected(text.error());
        return ov_json::parse_value(*text).value();
    }
    // For tests that care about the reason alone: the refusal text, or "planned" on success.
    std::string refusal(const std::vector<std::string>& ids) {
        auto r = prepare(ids);
        return r ? "planned" : r.error();
    }

    rt::ToolCleanupSteps tools_;
    int validations_ = 0, tool_jobs_ = 0;
    std::size_t committed_ = 0;
    std::optional<std::string> commit_refusal_;
};

TEST_F(Preparation, ChecksBeforeTheLockNeedNoEngine) {
    // Undoes the initialization from SetUp. An answer other than the request to initialize must
    // therefore come from a check made before the engine is needed.
    rt::testing::reset_engine_for_tests();
    // The ids are also repeated, so this fixes the order: confirmation is checked before
    // duplicates.
    EXPECT_EQ(rt::prepare_cleanup_json(kScan, R"(["a","a"])", false, tools_).error(),
              "Confirm individual reviewed selections");
    EXPECT_EQ(rt::prepare_cleanup_json(kScan, "[]", true, tools_).error(), "Confirm individual reviewed selections");
    EXPECT_EQ(rt::prepare_cleanup_json(kScan, R"(["a","a"])", true, tools_).error(), "Repeated selection");
    // A number among the ids is refused while the list is read. The exact text is left open; it
    // just must not be the engine's.
    EXPECT_NE(rt::prepare_cleanup_json(kScan, R"(["a",1])", true, tools_).error(), "Initialize the local engine first");
    EXPECT_EQ(rt::prepare_cleanup_json(kScan, R"(["a"])", true, tools_).error(), "Initialize the local engine first");
    // the folder photo call checks confirmation only under the lock
    EXPECT_EQ(rt::prepare_folder_photo_cleanup_json(kScan, "photos", "[]", {}, false, {}).error(),
              "Initialize the local engine first");
}

TEST_F(Preparation, ScanAuthorityComesBeforeTheObservationWhichIsThenSpent) {
    const auto ids = saved({finding(file("a.txt"))});
    // The scan is valid here, so the missing observation is what stops the call.
    EXPECT_EQ(refusal(ids), kObservation);
    // Neither the scan nor the observation is available, and the scan is reported, which shows it
    // is checked first.
    EXPECT_EQ(rt::prepare_cleanup_json("other-scan", json(ids).dump(), true, tools_).error(), kNoAuthority);
    observe();
    // refused before the observation is taken: it stays for the next call
    EXPECT_EQ(rt::prepare_cleanup_json("other-scan", json(ids).dump(), true, tools_).error(), kNoAuthority);
    // This refusal comes after the observation has been taken, so the next call with valid ids has
    // none left.
    EXPECT_EQ(refusal({"file-unknown", ids[0]}), "Unknown selection");
    EXPECT_EQ(refusal(ids), kObservation);  // spent by the refused call
    observe();
    EXPECT_EQ(refusal(ids), "planned");
    EXPECT_EQ(refusal(ids), kObservation);
}

TEST_F(Preparation, SelectionRefusalsInTheirOrder) {
    // Both findings start complete and lose one key each, so each refusal can be traced to that
    // key.
    json pathless = tool_finding("pathless");
    pathless.erase("path");
    json scopeless = tool_finding("scopeless");
    scopeless["toolPlan"].erase("mutationRoot");
    const json tool = tool_finding("proj/.npm");
    const json inside = finding(file("proj/.npm/_cacache/index"));
    const auto ids = saved({pathless, scopeless, tool, inside});
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string text;
    };
    // In the first case the unknown id is reported although the second id would fail as well. In
    // the last, the file is named before the folder that contains it, and the overlap is still
    // found.
    const Case cases[] = {
        {"unknown first, pathless second", {"file-none", ids[0]}, "Unknown selection"},
        {"an owning-tool finding without a path", {ids[0]}, "Missing selection path"},
        {"an owning-tool finding without a mutation root", {ids[1]}, "Tool mutation scope missing"},
        {"a file inside a tool's mutation root", {ids[3], ids[2]}, "selection overlaps an ancestor or descendant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal below uses up its observation, so each case needs a new one.
        observe();
        EXPECT_EQ(refusal(c.ids), c.text);
    }
    EXPECT_EQ(validations_, 0);
}

TEST_F(Preparation, ToolOnlyFileOnlyAndMixedPlans) {
    const auto ids = saved({tool_finding("one/.npm"), tool_finding("two/.npm"), finding(file("a.txt"))});
    observe();
    // Ids are passed in reverse of the saved order, and the plan keeps the request's order: ids[1]
    // gets job 1 and ids[0] job 2. With no file entries, the plan takes its cleanupJobId from the
    // first tool job.
    auto tools_only = prepare({ids[1], ids[0]});
    ASSERT_TRUE(tools_only.has_value()) << tools_only.error();
    EXPECT_EQ(*tools_only, (json{{"authorized", true},
                                 {"cleanupJobId", "tool-cleanup-1"},
                                 {"entries", json::array()},
                                 {"scanJobId", kScan},
                                 {"tools",
                                  {{{"findingId", ids[1]}, {"jobId", "tool-cleanup-1"}},
                                   {{"findingId", ids[0]}, {"jobId", "tool-cleanup-2"}}}}}));

    observe();
    auto files_only = prepare({ids[2]});
    ASSERT_TRUE(files_only.has_value()) << files_only.error();
    EXPECT_EQ((*files_only)["tools"], json::array());
    // The prefix tells the two kinds apart, as a tool job id begins with "tool-" instead.
    EXPECT_THAT((*files_only)["cleanupJobId"].get<std::string>(), ::testing::StartsWith("cleanup-"));
    EXPECT_EQ((*files_only)["entries"].size(), 1u);
    EXPECT_TRUE((*files_only)["requiresNativeNoReplaceMove"]);

    observe();
    // A plan with files has its own cleanup job even when tools take part. The tool job is number
    // 3 because the first plan used 1 and 2.
    auto mixed = prepare({ids[0], ids[2]});
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    EXPECT_THAT((*mixed)["cleanupJobId"].get<std::string>(), ::testing::StartsWith("cleanup-"));
    EXPECT_EQ((*mixed)["tools"], (json{{{"findingId", ids[0]}, {"jobId", "tool-cleanup-3"}}}));
}

TEST_F(Preparation, RefusedCommitAbortsEveryEntryOfThePlan) {
    const auto ids = saved({tool_finding("t/.npm"), finding(file("a.txt")), finding(file("b.txt"))});
    commit_refusal_ = "disk I/O error";
    observe();
    // The file entries are already stored when the tool commit fails, so they must be closed with
    // the reason or they would remain as work still to be done.
    EXPECT_EQ(refusal({ids[0], ids[2], ids[1]}), "disk I/O error");
    std::vector<ov_store::CleanupEntry> entries;
    engine_store([&](const ov_store::Store& s) {
        const auto jobs = s.jobs().value();
        for (const auto& job : jobs)
            if (job.kind == "cleanup") entries = s.cleanup_entries(job.id).value();
    });
    // Two files and one tool were selected; the tool selection adds no entry to the cleanup job.
    ASSERT_EQ(entries.size(), 2u);
    // The commit's own text is kept after a fixed prefix, so the stored entry tells both when and
    // why it ended.
    for (const auto& e : entries) EXPECT_EQ(e.terminal_error, "Preparation aborted before execution: disk I/O error");
}

// Validation is no dry run: each call needs its own observation and creates a new cleanup job, so
// two rounds on the same ids leave two different job ids.
TEST_F(Preparation, EveryValidationIsAFullPreparation) {
    const auto ids = saved({finding(file("a.txt"))});
    std::set<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
        observe();
        auto text = rt::validate_cleanup_json(kScan, json(ids).dump(), true, tools_);
        ASSERT_TRUE(text.has_value()) << text.error();
        jobs.insert(ov_json::parse_value(*text).value()["cleanupJobId"].get<std::string>());
    }
    EXPECT_EQ(jobs.size(), 2u);
}

TEST_F(Preparation, FolderPhotoCallSpendsTheObservationBeforeItsOwnChecks) {
    // A reviewer that fails with its own text. None of the calls below expects that text, because
    // each should be refused before the review.
    const auto never = [](std::string_view, const std::vector<json>&, const std::set<std::string>&,
                          const std::set<std::string>&) -> Outcome<std::vector<ov_ffi::cleanup::ReviewedGroup>> {
        return std::unexpected(std::string("reviewed"));
    };
    // No observation has been submitted yet, so the answer shows that scan authority is checked
    // first here too.
    EXPECT_EQ(rt::prepare_folder_photo_cleanup_json("other-scan", "photos", R"(["a"])", {}, true, never).error(),
              kNoAuthority);
    EXPECT_THAT(rt::prepare_folder_photo_cleanup_json(kScan, "photos", R"({"a":1})", {}, true, never).error(),
                ::testing::Not(::testing::IsEmpty()));
    observe();
    // Unlike the ordinary call, which refuses a missing confirmation before it needs the engine,
    // this one has already taken the observation. The confirmed call that follows therefore finds
    // none.
    EXPECT_EQ(rt::prepare_folder_photo_cleanup_json(kScan, "photos", R"(["a"])", {}, false, never).error(),
              "Explicit confirmation and individual folder photos required");
    EXPECT_EQ(rt::prepare_folder_photo_cleanup_json(kScan, "photos", R"(["a"])", {}, true, never).error(),
              kObservation);
}

}  // namespace
