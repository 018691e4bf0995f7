/*
 * Checks how selected findings of a stored scan become cleanup intents, and how those intents are
 * committed as jobs. Scene holds the findings in memory together with the home, history, approved
 * roots, running owners and tool candidates that validation receives. A test edits these first,
 * then calls store_scan(), because validation reads the findings from the store and not from the
 * vector. The later tests pass the validated intents on to the commit and check the jobs and
 * journals it leaves, including after a failure halfway through.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/tool_cleanup.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "ov_ffi/tool_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_ffi;
using nlohmann::json;
using ov_core::policy::ToolKind;
using test_support::TempDir;
using ov_ffi::testing::ToolHome;
using ov_store::JobStatus;

// A home with the three tool caches and their findings, not yet stored.
struct Scene {
    void store_scan(JobStatus status = JobStatus::Completed) { ToolHome::add_scan(store_, "scan", findings_, status); }
    // Returns a reference so that a row can edit the finding in place before it is stored. Adding
    // to findings_ may move the elements, so the reference must not be kept across a push_back.
    json& finding(const std::string& id) {
        for (json& f : findings_)
            if (f["id"] == id) return f;
        // A mistyped id stops the test here instead of leaving the scene unedited.
        throw std::logic_error("no such finding");
    }
    ov_ffi::Outcome<std::vector<tool_cleanup::ToolCleanupIntent>> validate(const std::vector<std::string>& ids,
                                                                                 bool confirmed = true) {
        // Passes the members as they are at the time of the call, so a row can change the roots,
        // history, owners or candidates without touching the stored scan.
        return tool_cleanup::validate_tool_cleanup_intents(store_, "scan", ids, confirmed, home_, history_, roots_,
                                                           owners_, tools_.candidates);
    }

    TempDir dir_;
    // Members are built in this order: tools_ needs dir_, and the findings need tools_. The
    // findings describe the caches as they are now, so a file added later counts as a change since
    // the scan.
    ToolHome tools_{dir_.path()};
    ov_store::Store store_ = ov_store::Store::open_in_memory().value();
    std::vector<json> findings_{tools_.finding(ToolKind::npm, "npm"), tools_.finding(ToolKind::pip, "pip"),
                                tools_.finding(ToolKind::uv, "uv")};
    std::string home_ = tools_.home;
    std::string history_ = tools_.history;
    std::vector<std::string> roots_{tools_.home};
    std::set<std::string> owners_;
};

// Inherits Scene so that the tests can use its members directly. The table test below builds a
// separate Scene for each row instead.
class Validate : public ::testing::Test, public Scene {};

// One row per refusal, in the order the checks run.
TEST_F(Validate, RefusesInCheckOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool confirmed;
        std::function<void(Scene&)> arrange;  // before the scan is stored
        // Normally the exact error text. "<reader>" and "<fresh>" are markers for rows whose
        // message is checked only loosely in the loop.
        std::string text;
    };
    const auto none = [](Scene&) {};
    // The first row is both repeated and unconfirmed and must report the repeat, which fixes the
    // order of those two checks. Paths are compared as written, so a trailing slash on the uv path
    // is enough for a refusal. The npm plan has to change all of .npm, so approving only
    // .npm/_cacache does not cover it.
    const Case cases[] = {
        {"a repeat, before confirmation", {"pip", "uv", "pip"}, false, none, "Repeated owning-tool selection"},
        {"not confirmed", {"pip"}, false, none, "Explicit owning-tool confirmation required"},
        {"the scan still running",
         {"pip"},
         true,
         [](Scene& t) { t.store_scan(JobStatus::Running); },
         "Complete the scan before owning-tool cleanup"},
        {"an unknown finding", {"gone"}, true, none, "Unknown tool finding"},
        {"a Trash finding",
         {"pip"},
         true,
         [](Scene& t) { t.finding("pip")["action"] = "trash"; },
         "Finding has no owning-tool authority"},
        {"no tool plan", {"pip"}, true, [](Scene& t) { t.finding("pip").erase("toolPlan"); }, "<reader>"},
        {"a cache outside the fixed folders",
         {"uv"},
         true,
         [](Scene& t) { t.finding("uv")["toolPlan"]["cache"] = t.tools_.home + "/Library/Caches/uv2"; },
         "Tool plan is outside fixed cache policy"},
        {"a finding path other than the plan's cache",
         {"uv"},
         true,
         [](Scene& t) { t.finding("uv")["path"] = t.tools_.home + "/Library/Caches/uv/"; },
         "Tool plan is outside fixed cache policy"},
        {"pip with the parent as mutation root",
         {"pip"},
         true,
         [](Scene& t) { t.finding("pip")["toolPlan"]["mutationRoot"] = t.tools_.home + "/Library/Caches"; },
         "Tool plan is outside fixed cache policy"},
        {"npm with the cache as mutation root",
         {"npm"},
         true,
         [](Scene& t) { t.finding("npm")["toolPlan"]["mutationRoot"] = t.tools_.cache(ToolKind::npm); },
         "Tool plan is outside fixed cache policy"},
        {"outside approved scope",
         {"npm"},
         true,
         [](Scene& t) { t.roots_ = {t.tools_.home + "/.npm/_cacache"}; },
         "Entire owning-tool mutation root needs approved scope"},
        {"no approved root",
         {"npm"},
         true,
         [](Scene& t) { t.roots_.clear(); },
         "Entire owning-tool mutation root needs approved scope"},
        {"a protected mutation root",
         {"pip"},
         true,
         [](Scene& t) { t.history_ = t.tools_.home + "/Library/Caches"; },
         "Entire owning-tool mutation root needs approved scope"},
        {"a running tool in other letter case",
         {"pip"},
         true,
         [](Scene& t) {
             // "PIP" has to match the pip tool although the case differs; "Finder" is an entry
             // that concerns no selected tool.
             t.owners_ = {"Finder", "PIP"};
         },
         "Owning application or tool is running"},
        {"a cache changed since the scan",
         {"uv"},
         true,
         [](Scene& t) { std::ofstream(t.tools_.cache(ToolKind::uv) + "/new") << "x"; },
         "<fresh>"},
        {"a changed executable mode",
         {"uv"},
         true,
         [](Scene& t) { ::chmod(t.tools_.program(ToolKind::uv).c_str(), 0700); },
         "file or parent identity changed"},
        {"an executable that is no longer the one resolved",
         {"uv"},
         true,
         [](Scene& t) {
             const std::string other = t.tools_.bin + "/uv-first";
             fs::copy_file(t.tools_.program(ToolKind::uv), other);
             ::chmod(other.c_str(), 0755);
             // Put first among the uv candidates, the copy is found before the recorded program.
             // The recorded file itself is unmodified, so comparing that file alone would not
             // notice the difference.
             t.tools_.candidates[2].insert(t.tools_.candidates[2].begin(), other);
         },
         "file or parent identity changed"},
        {"an executable without an execute bit",
         {"uv"},
         true,
         [](Scene& t) {
             // recorded that way: the identity matches, the file cannot run
             const std::string plain = t.tools_.bin + "/uv-plain";
             std::ofstream(plain) << "#!/bin/sh\n";
             ::chmod(plain.c_str(), 0644);
             t.finding("uv")["toolPlan"]["executable"] = plain;
             // Taken after the chmod, because the mode is part of the identity. Recorded earlier,
             // it would no longer match and the row would stop at the identity refusal before
             // reaching the execute check.
             t.finding("uv")["toolPlan"]["executableIdentity"] = ov_ffi::testing::identity_value(plain);
         },
         "Tool executable is unsafe"},
        {"overlapping mutation roots",
         {"pip", "pip-again"},
         true,
         [](Scene& t) {
             // Copied before the push_back, which may move the original. The new id gets past the
             // check for repeats, but both findings share one mutation root, and equal roots count
             // as overlapping.
             json again = t.finding("pip");
             again["id"] = "pip-again";
             t.findings_.push_back(again);
         },
         "selection overlaps an ancestor or descendant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scene per row, since the edits change files, findings and settings that would
        // leak into the next row.
        Scene t;
        c.arrange(t);
        // The row with the running scan has already stored it with that status. The other rows are
        // stored here, after their edits.
        if (!t.store_.job("scan")) t.store_scan();
        auto r = t.validate(c.ids, c.confirmed);
        ASSERT_FALSE(r.has_value());
        // The message for a missing plan comes from the JSON reader, so only the struct it names
        // is checked. For a changed cache some non-empty text is enough.
        if (c.text == "<reader>") {
            EXPECT_NE(r.error().find("struct ToolPlan"), std::string::npos) << r.error();
        } else if (c.text == "<fresh>") {
            EXPECT_FALSE(r.error().empty());
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

// The intents follow the order of the selection, not the npm, pip, uv order in which the findings
// are stored.
TEST_F(Validate, AnswersOneIntentPerSelectionInOrder) {
    store_scan();
    auto r = validate({"uv", "npm", "pip"});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].finding_id, "uv");
    EXPECT_EQ((*r)[1].finding_id, "npm");
    EXPECT_EQ((*r)[2].finding_id, "pip");
    const tool_cleanup::ToolCleanupIntent& npm = (*r)[1];
    EXPECT_EQ(npm.scan_job_id, "scan");
    EXPECT_EQ(npm.plan.mutation_root, tools_.home + "/.npm");
    // npm is the case worth checking because its mutation root is larger than its cache: the
    // source snapshot covers the cache, while the mutation snapshot covers all of .npm.
    EXPECT_EQ(npm.source_snapshot, *tool_cleanup::snapshot(tools_.cache(ToolKind::npm), tools_.home, tools_.history,
                                                           ov_scan::Cancellation{}));
    EXPECT_EQ(npm.mutation_snapshot,
              *tool_cleanup::snapshot(tools_.home + "/.npm", tools_.home, tools_.history, ov_scan::Cancellation{}));
    // The chain starts above the mutation root, not above the cache: for home/.npm the first
    // parent is home, and it runs up to "/".
    ASSERT_FALSE(npm.parents.empty());
    EXPECT_EQ(npm.parents.front().path, tools_.home);  // nearest first
    EXPECT_EQ(npm.parents.back().path, "/");
    EXPECT_EQ(npm.executable_parents.front().path, tools_.bin);
    EXPECT_EQ(npm.home, tools_.home);

    // the stored form lists its ten keys in byte order and reads back equal
    json value = tool_cleanup::intent_json(npm).value();
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"executableParents", "findingId", "history", "home", "jobId",
                                              "mutationSnapshot", "parents", "plan", "scanJobId", "sourceSnapshot"}));
    EXPECT_EQ(tool_cleanup::read_intent(value).value(), npm);
    // An unknown key is ignored, but a missing one is refused. The extra key stays in place for
    // the second check, so the failure can only come from the erased "history".
    value["unknown"] = 1;
    EXPECT_TRUE(tool_cleanup::read_intent(value).has_value());
    value.erase("history");
    EXPECT_FALSE(tool_cleanup::read_intent(value).has_value());

    // an empty selection needs nothing, not even confirmation
    auto empty = validate({}, false);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(Validate, EveryValidationMakesItsOwnJobId) {
    store_scan();
    auto first = validate({"pip"});
    auto second = validate({"pip"});
    ASSERT_TRUE(first && second);
    const std::string& id = first->front().job_id;
    // The prefix "tool-cleanup-" has 13 characters and 64 hexadecimal digits follow, 77 in all.
    // The search below starts at index 13 for that reason: the prefix itself contains letters
    // outside a to f.
    ASSERT_EQ(id.size(), 77u);
    EXPECT_TRUE(id.starts_with("tool-cleanup-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 13), std::string::npos);
    EXPECT_NE(id, second->front().job_id);
}

// Committing creates a job that is Running at once, with its journal already in phase "executing".
// An interruption from then on therefore finds a record with the full intent to settle.
TEST_F(Validate, CommitStoresRunningJobsWithExecutingJournals) {
    store_scan();
    auto intents = validate({"npm", "pip"});
    ASSERT_TRUE(intents.has_value()) << intents.error();
    ASSERT_TRUE(tool_cleanup::commit_tool_cleanup_intents(store_, *intents).has_value());
    for (const auto& intent : *intents) {
        auto job = store_.job(intent.job_id).value();
        EXPECT_EQ(job.kind, "toolCleanup");
        EXPECT_EQ(job.status, JobStatus::Running);
        json journal = store_.finding(intent.job_id, "intent").value().value();
        EXPECT_EQ(journal["phase"], "executing");
        EXPECT_EQ(tool_cleanup::read_intent(journal["intent"]).value(), intent);
    }
    // Committing an empty list succeeds, just as validating an empty selection does.
    EXPECT_TRUE(tool_cleanup::commit_tool_cleanup_intents(store_, {}).has_value());
}

TEST_F(Validate, FailedCommitAbortsWhatItStoredAndStops) {
    store_scan();
    auto intents = validate({"npm", "pip", "uv"});
    ASSERT_TRUE(intents.has_value()) << intents.error();
    // the second cannot be stored: its job id is taken
    ASSERT_TRUE(store_.create_job((*intents)[1].job_id, "other").has_value());
    // Intents are stored one by one in order: npm goes in, pip collides with the taken id, and uv
    // is not tried.
    auto r = tool_cleanup::commit_tool_cleanup_intents(store_, *intents);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());

    json first = store_.finding((*intents)[0].job_id, "intent").value().value();
    EXPECT_EQ(first["phase"], "aborted");
    // The aborted journal carries the same text as the returned error, so the reason can also be
    // found from the job that was rolled back.
    EXPECT_EQ(first["error"], r.error());
    EXPECT_EQ(first["neverReplay"], true);
    EXPECT_EQ(store_.job((*intents)[0].job_id)->status, JobStatus::Failed);
    // The job that held the id first keeps its kind, so the rollback touches only what this commit
    // stored itself.
    EXPECT_EQ(store_.job((*intents)[1].job_id)->kind, "other");
    EXPECT_FALSE(store_.job((*intents)[2].job_id).has_value());

    // prepare validates and commits in one go
    auto prepared = tool_cleanup::prepare_tool_cleanup(store_, "scan", "uv", true, tools_.home, tools_.history, roots_,
                                                       {}, tools_.candidates);
    // The failed batch does not block a later attempt: uv, which was never stored, can be prepared
    // from the same scan.
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(store_.job(prepared->job_id)->status, JobStatus::Running);
}

}  // namespace
