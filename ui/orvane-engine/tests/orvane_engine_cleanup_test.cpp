// The facade's cleanup, photo deletion and restore against a scripted
// binding and a fake adapter on the real messenger.

#include <gtest/gtest.h>

#include "fake_api.hpp"
#include "orvane_engine/cleanup_receipts.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane_engine {
namespace {

using fake_api::FakeAccess;
using fake_api::FakeApi;
using platform::channel::List;
using tarnwell::qt_test::wait_for;
namespace cr = cleanup_receipts;

// Connects a real OrvaneEngine to two fakes: FakeApi for the engine calls and a handler on the
// native side of the messenger for the adapter. Tests set answer or executeError before the call,
// then compare the result with both call lists. The engine is declared last, so it is destroyed
// before the access, adapter and messenger it was built from.
class FacadeCleanup : public ::testing::Test {
protected:
    FacadeCleanup() {
        // Runs after all members exist, although they are declared further down, so the captured
        // this is ready to use.
        adapter.set_handler([this](const platform::channel::MethodCall& call, platform::channel::Responder reply) {
            // Noted before any branch, so a method that ends as an error or as not implemented is
            // still counted.
            adapterCalls.push_back(call.method);
            // Keeps the arguments of the three calls that change files or photos; the
            // runningOwners queries in between do not overwrite them.
            if (call.method == "executeCleanup" || call.method == "restore" || call.method == "deletePhotos")
                lastArguments = call.arguments;
            if (call.method == "runningOwners") return reply.success(Value(List{Value("Finder")}));
            if (call.method == "cancel") return reply.success(Value(Map{}));
            // Must come before the general answer below, or a scripted error would be hidden by a
            // successful reply.
            if (call.method == "executeCleanup" && executeError) return reply.error("engine_adapter", *executeError);
            if (call.method == "executeCleanup" || call.method == "restore" || call.method == "deletePhotos")
                return reply.success(answer);
            reply.not_implemented();
        });
    }

    // Matches the whole method name, unlike FakeApi::count, which matches a prefix.
    std::size_t adapterCount(const std::string& method) const {
        return static_cast<std::size_t>(std::count(adapterCalls.begin(), adapterCalls.end(), method));
    }

    // Goes through the typed contract so that the tests pass the same map form the facade receives
    // from its callers. Pass nullopt as the cleanup job for a plan that has no file step.
    static Map plan(std::vector<dto::CleanupEntry> entries, std::vector<dto::PreparedTool> tools,
                    std::optional<std::string> cleanupJobId = "cleanup-1") {
        dto::CleanupPlan p;
        p.cleanupJobId = std::move(cleanupJobId);
        p.jobId = "ui-job";
        p.entries = dto::List<dto::CleanupEntry>(std::move(entries));
        p.tools = dto::List<dto::PreparedTool>(std::move(tools));
        p.extras = "{}";
        return typed_contract::CleanupPlanContract::toPlatformMap(p);
    }

    // Collects the state of each item in order. It expects an items list and a state in each item,
    // since the lookups are dereferenced without a check.
    static List states(const Map& result) {
        List out;
        for (const Value& item : *result.find("items")->get_list()) out.push_back(*item.find("state"));
        return out;
    }

    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::channel::MethodChannel adapter{messenger.native(), "orvane/engine_adapter"};
    std::vector<std::string> adapterCalls;
    Value lastArguments;
    Value answer;
    // When set, executeCleanup fails with this message and answer is ignored.
    std::optional<std::string> executeError;
    FakeApi api;
    FakeAccess access{api};
    // The facade takes the UI side of the messenger while the adapter above sits on the native
    // side, so the calls between them pass through the real channel code.
    OrvaneEngine engine{messenger.ui(), OrvaneEngine::Options{&access, nullptr, std::chrono::milliseconds(100), {}}};
};

// With no entries and no tools, the whole result is made in the facade. Nothing failed, so it
// counts as completed, with zero bytes awaiting and no session to look up.
TEST_F(FacadeCleanup, AnEmptyPlanCompletesWithoutAnyCall) {
    const Map result = wait_for(engine.executeCleanup(plan({}, {}, std::nullopt)));
    EXPECT_EQ(result, (Map{{"items", List{}},
                           {"completed", true},
                           {"awaitingBytes", 0},
                           {"awaitingBytesKnown", true},
                           {"sessionIds", List{}},
                           {"cancelled", false}}));
    EXPECT_TRUE(api.calls.empty());
    EXPECT_TRUE(adapterCalls.empty());
    EXPECT_TRUE(engine.toolJobs.empty());
}

// Without file entries the adapter's cleanup is skipped and each tool runs through the engine in
// plan order. The first tool's job then serves as the session: it gives sessionId, and its
// recovery is the one that is read, while sessionIds lists both.
TEST_F(FacadeCleanup, ToolsOnlyRunInTheEngineAndMergeTheFirstToolsRecovery) {
    // One tool succeeds and the other ends as partial with an error, so the two kinds of reason
    // and the incomplete result can be checked in one run.
    api.onExecuteToolCleanup = [](const std::string& job) {
        return job == "tool-1" ? fake_api::toolReceipt(job, "npm-cache", dto::ToolOutcome::cleared)
                               : fake_api::toolReceipt(job, "pip-cache", dto::ToolOutcome::partial, "pip left 3 files");
    };
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
    const Map result = wait_for(engine.executeCleanup(
        plan({}, {dto::PreparedTool{"tool-1", "npm-cache"}, dto::PreparedTool{"tool-2", "pip-cache"}}, std::nullopt)));
    EXPECT_EQ(adapterCount("executeCleanup"), 0u);
    EXPECT_EQ(adapterCount("runningOwners"), 2u);  // a fresh snapshot before each tool
    EXPECT_EQ(api.calls, (std::vector<std::string>{"executeToolCleanup tool-1", "executeToolCleanup tool-2",
                                                   "recovery tool-1"}));
    EXPECT_EQ(*result.find("sessionId"), Value("tool-1"));
    EXPECT_EQ(*result.find("sessionIds"), Value(List{Value("tool-1"), Value("tool-2")}));
    EXPECT_EQ(*result.find("status"), Value("completed"));  // from the recovery summary
    EXPECT_EQ(states(result), (List{Value("cleared"), Value("partial")}));
    const List& items = *result.find("items")->get_list();
    // This receipt had no error, so it gets the standard text; the second one keeps its own error
    // as the reason.
    EXPECT_EQ(*items[0].find("reason"), Value(cr::kReviewOwningTool));
    EXPECT_EQ(*items[1].find("reason"), Value("pip left 3 files"));
    EXPECT_EQ(*items[1].find("id"), Value("pip-cache"));
    // One partial item is enough to make the whole cleanup incomplete.
    EXPECT_EQ(*result.find("completed"), Value(false));
    // Finished tool jobs stay known as engine jobs but no longer count as running tools.
    EXPECT_TRUE(engine.engineJobs.contains("tool-1") && engine.engineJobs.contains("tool-2"));
    EXPECT_TRUE(engine.toolJobs.empty());
}

// The cancel is known before the cleanup begins, so neither the files nor the tool may be touched.
// Each item still gets a receipt, so the caller can account for the whole plan.
TEST_F(FacadeCleanup, ACancelBeforeTheStartSendsNothingAndSkipsEveryItem) {
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
    // This is the jobId that plan() writes, so the facade finds the cancel under the plan's own
    // job.
    engine.cancelledJobs.insert("ui-job");
    const Map result = wait_for(engine.executeCleanup(
        plan({fake_api::entry("e1", "f1"), fake_api::entry("e2", std::nullopt)}, {dto::PreparedTool{"tool-1", "npm"}})));
    EXPECT_EQ(adapterCount("executeCleanup"), 0u);
    EXPECT_EQ(api.count("executeToolCleanup"), 0u);
    // The file job is cancelled first, then the tool, and the recovery of the file job is still
    // read to fill the summary.
    EXPECT_EQ(api.calls, (std::vector<std::string>{"cancel cleanup-1", "cancel tool-1", "recovery cleanup-1"}));
    const List& items = *result.find("items")->get_list();
    ASSERT_EQ(items.size(), 3u);
    // The first item goes by its finding f1; the second has no finding, so its entry id e2 is
    // used.
    EXPECT_EQ(items[0], Value(cr::cancelled_before_native("f1")));
    EXPECT_EQ(items[1], Value(cr::cancelled_before_native("e2")));
    EXPECT_EQ(items[2], Value(cr::tool_cancelled("npm")));
    EXPECT_EQ(*result.find("cancelled"), Value(true));
    EXPECT_EQ(*result.find("completed"), Value(false));
    EXPECT_EQ(*result.find("sessionId"), Value("cleanup-1"));
    EXPECT_TRUE(engine.cancelledJobs.contains("ui-job"));  // only read here
}

// The reply answers f1 and an id outside the plan but leaves out f2. The list becomes the two
// adapter items, the added receipt for f2, and last the tool's receipt, four in all.
TEST_F(FacadeCleanup, AdapterReceiptsAreKeptAndMissingOnesAddedBeforeTheTools) {
    answer = Value(Map{{"items", List{Value(Map{{"id", "f1"}, {"state", "trashed"}, {"bytes", 10}}),
                                      Value(Map{{"id", "someone-else"}, {"state", "skipped"}})}},
                       {"sessionId", "cleanup-1"},
                       {"movedItems", 1}});
    api.onExecuteToolCleanup = [](const std::string& job) {
        return fake_api::toolReceipt(job, "npm", dto::ToolOutcome::deleted);
    };
    // The adapter's reply carries no awaiting bytes, so the 10 found in the result can come only
    // from here.
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 10); };
    const Map result = wait_for(engine.executeCleanup(
        plan({fake_api::entry("e1", "f1"), fake_api::entry("e2", "f2")}, {dto::PreparedTool{"tool-1", "npm"}})));
    // The adapter receives the full plan, tools included, even though the tools are run by the
    // engine afterwards.
    EXPECT_EQ(lastArguments, Value(plan({fake_api::entry("e1", "f1"), fake_api::entry("e2", "f2")},
                                        {dto::PreparedTool{"tool-1", "npm"}})));  // the plan as it is
    const List& items = *result.find("items")->get_list();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(*items[1].find("id"), Value("someone-else"));
    EXPECT_EQ(items[2], Value(cr::no_native_receipt("f2")));
    EXPECT_EQ(*items[3].find("id"), Value("npm"));
    EXPECT_EQ(*result.find("sessionIds"), Value(List{Value("cleanup-1"), Value("tool-1")}));
    // Keys that the recovery summary does not have, such as this one, survive the merge.
    EXPECT_EQ(*result.find("movedItems"), Value(1));
    EXPECT_EQ(result.find("awaitingBytes")->get_int(), 10);  // the recovery summary laid over the reply
    // Although f1 was trashed and the tool deleted its files, the stranger was skipped and f2 went
    // unanswered.
    EXPECT_EQ(*result.find("completed"), Value(false));
    EXPECT_EQ(*result.find("cancelled"), Value(false));
}

// Covers an adapter error, a reply without an items list and a null reply. In each case the
// outcome for the files is unknown, so the tools must not start, and the error has to reach the
// caller.
TEST_F(FacadeCleanup, AFailedFileStepCancelsEveryToolAndRunsNone) {
    struct Case {
        std::optional<std::string> adapterError;
        Value reply;
        std::string expected;
    } cases[] = {
        {"Photos permission is unavailable", Value(), "Photos permission is unavailable"},
        {std::nullopt, Value(Map{{"sessionId", "cleanup-1"}}), std::string(cr::kNoReceiptList)},
        {std::nullopt, Value(), std::string(cr::kNoReceiptList)},
    };
    for (const auto& c : cases) {
        // The loop shares one fixture, so the calls of the previous round have to go before the
        // exact comparison below.
        api.calls.clear();
        executeError = c.adapterError;
        answer = c.reply;
        // The platform exception is caught first because its text is read from the message field;
        // the missing receipt list arrives as another exception, whose text is in what().
        try {
            wait_for(engine.executeCleanup(plan({fake_api::entry("e1", "f1")},
                                                {dto::PreparedTool{"tool-1", "npm"}, dto::PreparedTool{"tool-2", "pip"}})));
            ADD_FAILURE() << "no failure for " << c.expected;
        } catch (const platform::ui::PlatformException& e) {
            EXPECT_EQ(e.message, c.expected);
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
        // An exact match, so it also shows that no tool was executed and no recovery was read
        // after the failure.
        EXPECT_EQ(api.calls, (std::vector<std::string>{"cancel tool-1", "cancel tool-2"}));
        // The bookkeeping has to be cleared on the failure path too, or the jobs would still look
        // active afterwards.
        EXPECT_TRUE(engine.toolJobs.empty());
        EXPECT_TRUE(engine.cleanupJobs.empty());
    }
}

// A tool that throws is turned into a failed receipt carrying the engine's text, and the loop goes
// on. This differs from a failed file step, which stops the tools altogether.
TEST_F(FacadeCleanup, AFailingToolIsSkippedAndTheNextStillRuns) {
    api.onExecuteToolCleanup = [](const std::string& job) -> dto::ToolReceipt {
        if (job == "tool-1") throw BridgeError(BridgeError::Kind::engine, "Tool cleanup is already running");
        return fake_api::toolReceipt(job, "pip", dto::ToolOutcome::cleared);
    };
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
    const Map result = wait_for(engine.executeCleanup(
        plan({}, {dto::PreparedTool{"tool-1", "npm"}, dto::PreparedTool{"tool-2", "pip"}}, std::nullopt)));
    const List& items = *result.find("items")->get_list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], Value(cr::tool_failed("npm", "Tool cleanup is already running")));
    EXPECT_EQ(*items[1].find("state"), Value("cleared"));
}

// The files have already been moved when the recovery is read, so its failure must not fail the
// cleanup. The reply's claim that the bytes are known is overruled with false, and the reclaimed
// count becomes null.
TEST_F(FacadeCleanup, AnUnreadableRecoveryLeavesTheAccountingUnknown) {
    answer = Value(Map{{"items", List{Value(Map{{"id", "f1"}, {"state", "trashed"}})}},
                       {"sessionId", "cleanup-1"},
                       {"awaitingBytesKnown", true}});
    api.onRecovery = [](const std::string&) -> dto::Recovery {
        throw BridgeError(BridgeError::Kind::engine, "Unknown recovery session");
    };
    const Map result = wait_for(engine.executeCleanup(plan({fake_api::entry("e1", "f1")}, {})));
    EXPECT_EQ(*result.find("awaitingBytesKnown"), Value(false));
    EXPECT_EQ(*result.find("actualReclaimedBytes"), Value());
    // Completion is judged from the item states alone, and the single item was trashed.
    EXPECT_EQ(*result.find("completed"), Value(true));
    EXPECT_EQ(states(result), (List{Value("trashed")}));
}

// First a photo that is both selected and kept, which must be refused before anything is sent;
// then a valid selection that goes through the ordinary cleanup path.
TEST_F(FacadeCleanup, FolderPhotosRefuseAKeptPhotoFirstAndCountOnlyTrashed) {
    // An entry here is what marks the photo job as a folder scan and gives the file job that the
    // cleanup plan is prepared from.
    engine.folderFileJobs["photo-1"] = "photo-1-files-5-0";
    try {
        wait_for(engine.deletePhotos({"a", "b"}, {"b"}, "photo-1"));
        ADD_FAILURE() << "a kept photo was moved";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "A manually kept photo cannot be moved.");
    }
    EXPECT_TRUE(api.calls.empty());
    EXPECT_TRUE(adapterCalls.empty());

    // Returns entries for both a and c, so each gets an adapter receipt below and no filler is
    // added.
    api.onPrepareFolderPhotoCleanup = [](const std::string&, const std::string&, const std::vector<std::string>&,
                                         const std::vector<std::string>&) {
        dto::CleanupPlan p;
        p.cleanupJobId = "cleanup-9";
        p.entries = dto::List<dto::CleanupEntry>({fake_api::entry("e1", "a"), fake_api::entry("e2", "c")});
        p.extras = "{}";
        return p;
    };
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
    answer = Value(Map{{"items", List{Value(Map{{"id", "a"}, {"state", "trashed"}}),
                                      Value(Map{{"id", "c"}, {"state", "skipped"}})}},
                       {"sessionId", "cleanup-9"}});
    const Map result = wait_for(engine.deletePhotos({"a", "c"}, {"z"}, "photo-1"));
    EXPECT_EQ(api.calls.front(), "prepareFolderPhotoCleanup photo-1-files-5-0");
    // The running owners are fetched before the files are moved; deletePhotos is not used on the
    // adapter for folder photos.
    EXPECT_EQ(adapterCalls, (std::vector<std::string>{"runningOwners", "executeCleanup"}));
    // Counts a, which was trashed, and leaves out c, which was skipped, although both were
    // selected.
    EXPECT_EQ(*result.find("removed"), Value::int64(1));
    EXPECT_EQ(*result.find("destination"), Value("trash"));
    EXPECT_EQ(*result.find("awaitingPermanentDeletion"), Value(true));
    EXPECT_EQ(*result.find("guide"), Value("Your selected folder photos are in Trash. Review the recorded recovery "
                                           "session before emptying Trash."));
}

// No folder job is registered for photo-2, so the request goes to the adapter's deletePhotos and
// its answer comes back unchanged.
TEST_F(FacadeCleanup, LibraryPhotosAndRestoresPassThroughTheAdapter) {
    // The engine returns one asset more than is selected, so the full reviewed list can be told
    // apart from the selection in the arguments.
    api.onPhotoCleanupAssets = [](const std::string&) { return dto::Strings{"a", "b", "c"}; };
    answer = Value(Map{{"removed", 2}, {"destination", "recentlyDeleted"}});
    const Map deleted = wait_for(engine.deletePhotos({"a", "b"}, {"k2", "k1"}, "photo-2"));
    EXPECT_EQ(deleted, *answer.get_map());
    // The order of the lists is kept, with k2 still before k1. The reviewed ids come from the
    // engine and the confirmed flag from the facade, not from the caller.
    EXPECT_EQ(lastArguments, Value(Map{{"scanJobId", "photo-2"},
                                       {"assetIds", List{Value("a"), Value("b")}},
                                       {"manualKeeps", List{Value("k2"), Value("k1")}},
                                       {"reviewedAssetIds", List{Value("a"), Value("b"), Value("c")}},
                                       {"confirmed", true}}));

    // The restore plan is prepared by the engine from the session id and then passed to the
    // adapter, where its session and single entry are checked.
    api.onPrepareRestore = [](const std::string& session) {
        dto::RestorePlan p;
        p.sessionId = session;
        p.entries = dto::List<dto::CleanupEntry>({fake_api::entry("e1", "f1")});
        p.requiresNativeNoReplaceMove = true;
        return p;
    };
    answer = Value();  // a null answer reads as an empty map
    EXPECT_EQ(wait_for(engine.restore("cleanup-1")), Map{});
    EXPECT_EQ(*lastArguments.find("sessionId"), Value("cleanup-1"));
    EXPECT_EQ(lastArguments.find("entries")->get_list()->size(), 1u);
}

}  // namespace
}  // namespace orvane_engine
