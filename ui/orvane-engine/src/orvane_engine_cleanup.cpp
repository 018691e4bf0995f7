// The facade's cleanup, photo deletion and restore.

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QThreadPool>

#include "orvane_engine/cleanup_receipts.hpp"
#include "orvane_engine/orvane_engine.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "platform/system/memory.hpp"

namespace orvane_engine {

namespace {

using platform::channel::List;
namespace tc = typed_contract;
namespace cr = cleanup_receipts;

// Past this many entries a plan's freed pages are worth handing back.
constexpr std::size_t kManyEntries = 1000;

// Takes the task by value and swallows whatever it throws, so a failed cancel neither ends a loop
// over several jobs nor replaces the failure that led to the cancelling.
Task<> quietly(Task<> call) {
    try {
        co_await std::move(call);
    } catch (...) {
        // the job may have ended already; nothing to stop then
    }
}

// The failure's text as the controller shows it.
std::string failure_text(std::exception_ptr failure) {
    // An exception_ptr can't be inspected directly, so it is thrown again here and the handlers
    // pick the text by type.
    try {
        std::rethrow_exception(failure);
    } catch (const platform::ui::PlatformException& e) {
        // The message is optional; without one the code is shown instead.
        return e.message ? *e.message : e.code;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Operation failed";
    }
}

}  // namespace

// The owners call must succeed first: if it throws, no plan is asked for.
Task<Map> OrvaneEngine::prepareCleanup(std::vector<std::string> findingIds, std::string scanJobId) {
    co_await channel.invoke("runningOwners");
    co_return (co_await api().mappedPrepareCleanup(scanJobId, std::move(findingIds))).map;
}

// Runs the plan's file entries as one job, then its tools one after another, and joins all
// receipts in one reply. A failure of the file part is thrown to the caller, while a tool that
// fails only gets a failed receipt. The recovery's accounting is laid over the reply at the end.
Task<Map> OrvaneEngine::executeCleanup(Map plan) {
    const List& tools = cr::list_of(plan, "tools");
    // Computed while the plan is still whole, since its entries are dropped further down; the job
    // maps and the cancel checks all use this one key.
    const std::string key = cr::cleanup_key(plan);
    const std::string cleanupJobId = cr::text_of(plan, "cleanupJobId");
    std::vector<std::string> toolIds;
    toolIds.reserve(tools.size());
    // A tool that is not a map still adds an empty id, so toolIds[i] belongs to tools[i] in the
    // loop below.
    for (const Value& tool : tools) toolIds.push_back(tool.get_map() ? cr::text_of(*tool.get_map(), "jobId") : "");
    toolJobs[key] = toolIds;
    // A plan of tools only has no cleanup job of its own.
    if (!cleanupJobId.empty()) engineJobs.insert(cleanupJobId);
    const List& entries = cr::list_of(plan, "entries");
    if (!entries.empty()) cleanupJobs[key] = cleanupJobId;

    Map reply;
    // A handler can't contain co_await, so the failure is kept here and the cancelling is done
    // after the try block.
    std::exception_ptr fileFailure;
    try {
        // Cancelled before the start: the adapter is not called, and each entry gets a cancelled
        // receipt, so three entries give three items.
        if (cancelledJobs.contains(key)) {
            if (!cleanupJobId.empty()) co_await quietly(api().cancel(cleanupJobId));
            List items;
            items.reserve(entries.size());
            for (const Value& entry : entries)
                items.emplace_back(cr::cancelled_before_native(entry.get_map() ? cr::receipt_id(*entry.get_map()) : ""));
            if (!cleanupJobId.empty()) reply.set("sessionId", cleanupJobId);
            reply.set("cancelled", true);
            reply.set("items", Value(std::move(items)));
            reply.set("awaitingBytes", 0);
            reply.set("awaitingBytesKnown", true);
        } else if (entries.empty()) {
            // An empty list satisfies the check below, so a plan without entries goes on to its
            // tools.
            reply.set("items", Value(List{}));
            reply.set("completed", true);
            reply.set("awaitingBytes", 0);
            reply.set("awaitingBytesKnown", true);
        } else {
            // The plan is not moved from, because its entries and tools are still read after this
            // call.
            reply = co_await _adapterMap("executeCleanup", Value(plan));
        }
        const Value* items = reply.find("items");
        // Thrown inside the try so that a malformed reply also cancels the tools and clears the
        // job maps; past this point the items can be dereferenced unchecked.
        if (items == nullptr || !items->is_list()) throw std::runtime_error(std::string(cr::kNoReceiptList));
    } catch (...) {
        fileFailure = std::current_exception();
    }
    if (fileFailure) {
        // No tool has been started yet, so all of them are cancelled before the failure goes on.
        for (const std::string& id : toolIds) co_await quietly(api().cancel(id));
        toolJobs.erase(key);
        cleanupJobs.erase(key);
        std::rethrow_exception(fileFailure);
    }

    // Taken out of the reply, not copied: a copy makes every receipt's map again.
    List items = std::move(*reply.find("items")->get_list());
    // Must come before the plan's entries are cleared; nothing after that reads them.
    cr::add_missing_receipts(items, entries);
    // every entry has its receipt now: a long plan is not held beside the
    // receipts and the session's recovery (no copy of the plan is left)
    if (Value* planned = plan.find("entries")) {
        // Measured before the list is replaced: 1000 entries count as many, 999 do not.
        const bool many = planned->is_list() && planned->get_list()->size() >= kManyEntries;
        *planned = Value();
        // the allocator would keep the plan's pages while the engine builds
        // the recovery, the cleanup's peak
        if (many) QThreadPool::globalInstance()->start([] { platform::system::return_free_memory(); });
    }
    // The file session, if there is one, comes first, followed by the tools' jobs in plan order;
    // the fallback for sessionId relies on this order.
    List sessionIds;
    if (const Value* session = reply.find("sessionId"); session && session->is_string()) sessionIds.push_back(*session);

    std::exception_ptr toolFailure;
    try {
        for (std::size_t i = 0; i < tools.size(); ++i) {
            const std::string& toolJobId = toolIds[i];
            const std::string findingId = tools[i].get_map() ? cr::text_of(*tools[i].get_map(), "findingId") : "";
            sessionIds.emplace_back(toolJobId);
            engineJobs.insert(toolJobId);
            // Checked anew for each tool, as a cancel can arrive while an earlier one is awaited.
            // If it comes during the first of three, that one keeps its own outcome and the other
            // two get cancelled receipts.
            if (cancelledJobs.contains(key)) {
                co_await quietly(api().cancel(toolJobId));
                items.emplace_back(cr::tool_cancelled(findingId));
                continue;
            }
            std::optional<Map> ran;
            std::exception_ptr failed;
            // Either ran or failed is set afterwards, and a failure here does not stop the
            // remaining tools.
            try {
                co_await channel.invoke("runningOwners");
                ran = tc::ToolReceiptContract::toPlatformMap(co_await api().executeToolCleanup(toolJobId));
            } catch (...) {
                failed = std::current_exception();
            }
            items.emplace_back(ran ? cr::tool_ran(std::move(*ran), findingId)
                                   : cr::tool_failed(findingId, failure_text(failed)));
        }
    } catch (...) {
        // Held back so that the job maps are cleared before it is thrown again.
        toolFailure = std::current_exception();
    }
    toolJobs.erase(key);
    cleanupJobs.erase(key);
    if (toolFailure) std::rethrow_exception(toolFailure);

    // Has to be read before the items are moved into receipts.
    const bool completed = cr::all_cleaned(items);
    const Value receipts(std::move(items));
    // Puts back the list that was moved out of the reply, now with the missing and the tools'
    // receipts added.
    reply.set("items", receipts);
    reply.set("sessionIds", Value(sessionIds));
    reply.set("completed", completed);
    reply.set("cancelled", cancelledJobs.contains(key));

    std::string sessionId;
    // With tools t1 and t2 and no session in the reply, t1 is taken. With neither session nor
    // tools there is no accounting to look up, and the reply is returned as it is.
    if (const Value* session = reply.find("sessionId"); session && session->is_string()) sessionId = *session->get_string();
    else if (!sessionIds.empty()) sessionId = *sessionIds.front().get_string();
    else co_return reply;
    reply.set("sessionId", sessionId);

    std::optional<Map> summary;
    try {
        // its items give way to the receipts: only its accounting is read
        summary = (co_await api().mappedRecoveryAccounting(sessionId)).map;
    } catch (...) {
        // the result stands; only its accounting is unknown
    }
    Map result = reply;
    if (!summary) {
        // Overrides an earlier true, so that the awaiting bytes are not taken as known.
        result.set("awaitingBytesKnown", false);
        result.set("actualReclaimedBytes", Value());
        co_return result;
    }
    // The summary wins over fields of the same name, which is why items and sessionId are set
    // again after the loop.
    for (const auto& entry : *summary) result.set(entry.key, entry.value);
    result.set("items", receipts);
    result.set("sessionId", sessionId);
    co_return result;
}

Task<Map> OrvaneEngine::deletePhotos(std::vector<std::string> assetIds, std::vector<std::string> manualKeeps,
                                     std::string photoJobId) {
    // Jobs listed in folderFileJobs go through the ordinary cleanup below; the others are handed
    // to the adapter.
    const auto folder = folderFileJobs.find(photoJobId);
    if (folder == folderFileJobs.end()) {
        const dto::Strings reviewed = co_await api().photoCleanupAssets(photoJobId);
        Map arguments;
        arguments.set("scanJobId", photoJobId);
        arguments.set("assetIds", Value(List(assetIds.begin(), assetIds.end())));
        arguments.set("manualKeeps", Value(List(manualKeeps.begin(), manualKeeps.end())));
        arguments.set("reviewedAssetIds", Value(List(reviewed.begin(), reviewed.end())));
        arguments.set("confirmed", true);
        co_return co_await _adapterMap("deletePhotos", Value(std::move(arguments)));
    }
    // Copied out before the next co_await, since the map may change while this is suspended and
    // leave the iterator invalid.
    const std::string filesJobId = folder->second;
    // One kept photo among the chosen ones rejects the whole request, before any plan is prepared.
    for (const std::string& id : assetIds)
        if (std::find(manualKeeps.begin(), manualKeeps.end(), id) != manualKeeps.end())
            throw std::runtime_error("A manually kept photo cannot be moved.");
    co_await channel.invoke("runningOwners");
    MappedCleanupPlan plan =
        co_await api().mappedPrepareFolderPhotoCleanup(filesJobId, photoJobId, std::move(assetIds), std::move(manualKeeps));
    Map outcome = co_await executeCleanup(std::move(plan.map));
    // Counts receipts rather than requested ids: five receipts with three in state trashed give
    // removed = 3.
    std::int64_t trashed = 0;
    if (const Value* items = outcome.find("items"); items && items->is_list())
        for (const Value& item : *items->get_list())
            if (const std::string* state = item.find_string("state"); state && *state == "trashed") ++trashed;
    outcome.set("removed", Value::int64(trashed));
    outcome.set("awaitingPermanentDeletion", true);
    outcome.set("destination", "trash");
    outcome.set("guide",
                "Your selected folder photos are in Trash. Review the recorded recovery session before emptying Trash.");
    co_return outcome;
}

// The plan is prepared from the session id at each call, and a failure there means the adapter's
// restore is not reached.
Task<Map> OrvaneEngine::restore(std::string sessionId) {
    MappedRestorePlan plan = co_await api().mappedPrepareRestore(sessionId);
    co_return co_await _adapterMap("restore", Value(std::move(plan.map)));
}

}  // namespace orvane_engine
