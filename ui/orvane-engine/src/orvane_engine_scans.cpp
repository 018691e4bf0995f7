// The facade's set-up, scans, observation loop, cancel and small reads.

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orvane_engine/orvane_engine.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "platform/system/memory.hpp"

namespace orvane_engine {

namespace {

using platform::channel::List;
namespace tc = typed_contract;

// Counted over changed plus removed findings of one answer. At 1023 _observe leaves the allocator
// alone, at 1024 it calls return_free_memory after the findings are sent.
constexpr std::size_t kLargeAnswer = 1024;

// Holds no state of its own and forwards to EngineLibrary::instance(), so facades built without
// options.engine share one library binding.
class ProcessEngine final : public EngineAccess {
public:
    bool started() const override { return EngineLibrary::instance().bound(); }
    Task<> start() override { return EngineLibrary::instance().init(); }
    EngineLibraryApi& api() override { return EngineLibrary::instance().api(); }
};

std::int64_t system_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Treats a key holding null like a missing key, so that _observe falls through to its next source
// for the value.
const Value* present(const Map& m, std::string_view key) {
    const Value* v = m.find(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
}

// A missing key gives the text "null", the same as value_text gives for a null value, so callers
// get a string in either case.
std::string text_of(const Value* v) { return v != nullptr ? tc::value_text(*v) : std::string("null"); }

// Reads a count without failing: a missing or non-numeric value gives 0, and a fraction is cut
// toward zero, so 1999.7 becomes 1999. The unsigned form is tested first because it cannot be
// returned as a signed number and is capped instead.
std::int64_t whole(const Value* v) {
    if (v == nullptr) return 0;
    if (v->get_uint64() != nullptr) return std::numeric_limits<std::int64_t>::max();  // past the signed range
    if (auto n = v->get_int()) return *n;
    if (auto d = v->get_number()) return static_cast<std::int64_t>(*d);
    return 0;
}

// Photo stage labels by engine event type.
const char* photo_label(const std::string& type) {
    if (type == "photoEnumerationStarted" || type == "photoResumeStarted" || type == "metadata") return "Metadata";
    if (type == "observation") return "Analysing locally";
    if (type == "photoResourceComplete") return "Hashing originals";
    if (type == "photoGroupingStarted") return "Grouping for review";
    // Without a label, _observe sends progress only for the types "phase" and "progress".
    return nullptr;
}

// Event types after which _observe reads the findings again. "complete" is not among them because
// a completed job gets that read anyway.
bool refresh_trigger(const std::string& type) {
    return type == "filesystemResumeStarted" || type == "snapshot" || type == "duplicateGroup" ||
           type == "photoPartialReview" || type == "photoReviewSection" || type == "analysisComplete";
}

// Room for one more key: most event maps get one.
Map event_map(const std::string& jobId, const char* type) {
    Map m;
    m.reserve(3);
    m.append("jobId", Value(jobId));
    m.append("type", Value(type));
    return m;
}

// Runs detached, so the exception is kept in the shared state for _observe to rethrow rather than
// leaving the coroutine. The reply's value is dropped; what the adapter found is read from the
// engine's saved events.
Task<> watch_native(Task<Value> call, std::shared_ptr<NativeOperation> state) {
    try {
        co_await std::move(call);
    } catch (...) {
        state->failure = std::current_exception();
    }
    // Set after a failure as well as after success: done means that the call has ended, and
    // failure tells how.
    state->done = true;
}

}  // namespace

// The maps of new and changed findings, all made before anything is sent, so
// a record that cannot be read fails the pass without a partial answer.
std::vector<Map> KnownFindings::changedMaps(std::vector<MappedFinding> findings) {
    std::vector<Map> changed;
    changed.reserve(findings.size());
    // Sized for the worst case, in which every finding of this pass is new.
    known_.reserve(known_.size() + findings.size());
    for (MappedFinding& finding : findings) {
        // read without changing access, which would end the sharing
        const Value* mapped = std::as_const(finding.map).find("id");
        // Where the map's own "id" equals the finding's id, that Value is kept so both hold one
        // text. Otherwise a new Value takes over finding.id, which must not be read after this.
        Value id = mapped != nullptr && mapped->is_string() && *mapped->get_string() == finding.id
                       ? *mapped
                       : Value(std::move(finding.id));
        // The key is a view into text owned by the Known stored beside it, so the two must enter
        // and leave known_ together.
        const std::string_view key = *std::as_const(id).get_string();
        auto [slot, fresh] = known_.try_emplace(key, Known{std::move(id), finding.digest, next_});
        if (fresh) {
            // Counts first sightings only, so a finding that changes later keeps its place. Say
            // "a" enters with digest 7 and order 0: seen again with 7 it is skipped, seen with 9
            // it is sent again and its order stays 0.
            ++next_;
        } else {
            // An unchanged digest means the receiver already has this finding, so its map is
            // dropped here.
            if (slot->second.digest == finding.digest) continue;
            slot->second.digest = finding.digest;
        }
        changed.push_back(std::move(finding.map));
    }
    return changed;
}

// Forgets those of `ids` that were sent, and answers them in the order they were first sent.
template <class Ids>
List KnownFindings::takeGone(const Ids& ids) {
    std::vector<std::pair<std::uint64_t, std::string>> gone;
    for (const auto& id : ids) {
        // Ids that were never sent are skipped, so no removal is announced for a finding the
        // receiver does not know. An id listed twice is answered once, because the first match
        // erases it.
        auto it = known_.find(std::string_view(id));
        if (it == known_.end()) continue;
        // The text is copied before the erase, since the key only views text that goes away with
        // the entry.
        gone.emplace_back(it->second.order, std::string(it->first));
        known_.erase(it);
    }
    // Pairs compare by order first, and each entry got its own order number, so the id text never
    // decides.
    std::sort(gone.begin(), gone.end());
    List out;
    out.reserve(gone.size());
    for (auto& [order, id] : gone) out.emplace_back(std::move(id));
    return out;
}

// Removals go out first, as one event with all the ids, and none is sent when the list is empty.
// Each changed finding then gets its own event, in the order of the list.
void KnownFindings::send(const std::string& jobId, List gone, std::vector<Map> changed, const EventCallback& onEvent) {
    if (!gone.empty()) {
        Map removed = event_map(jobId, "findingsRemoved");
        removed.set("ids", Value(std::move(gone)));
        onEvent(std::move(removed));
    }
    for (Map& finding : changed) {
        Map sent = event_map(jobId, "finding");
        sent.set("item", Value(std::move(finding)));
        onEvent(std::move(sent));
    }
}

// Takes the complete current list, so a known id that is missing from it is gone. For example,
// with a, b and c known and a list of b and d, a and c are removed and d is new.
void KnownFindings::refresh(const std::string& jobId, std::vector<MappedFinding> findings,
                            const EventCallback& onEvent) {
    std::vector<std::string> gone;
    if (!known_.empty()) {  // nothing can have gone before anything was sent
        // The set holds views into the findings' ids, so it has to be used up before changedMaps
        // moves those findings away. The gone ids are copied out as strings for the same reason.
        std::unordered_set<std::string_view> currentIds;
        currentIds.reserve(findings.size());
        for (const MappedFinding& finding : findings) currentIds.insert(finding.id);
        for (const auto& [id, known] : known_)
            if (!currentIds.contains(id)) gone.emplace_back(id);
    }
    // Runs before takeGone and before any event, so an exception here leaves the gone findings
    // known and nothing sent.
    std::vector<Map> changed = changedMaps(std::move(findings));
    send(jobId, takeGone(gone), std::move(changed), onEvent);
}

void KnownFindings::refresh(const std::string& jobId, const dto::List<dto::Finding>& records,
                            const EventCallback& onEvent) {
    dto::FindingChanges all;
    all.complete = true;
    // apply stores the mark it is given, so the present one is passed along with a list that
    // brings no mark of its own.
    all.mark = mark_;
    all.findings = records;
    apply(jobId, map_changes(all), onEvent);
}

void KnownFindings::apply(const std::string& jobId, const dto::FindingChanges& changes,
                          const EventCallback& onEvent) {
    apply(jobId, map_changes(changes), onEvent);
}

// Common end of all the ways in: a complete answer is compared with everything known, a partial
// one names its removals itself. Ids missing from a partial answer are therefore unchanged, not
// gone.
void KnownFindings::apply(const std::string& jobId, MappedFindingChanges changes, const EventCallback& onEvent) {
    // Thrown before known_ or mark_ is touched, so neither reflects an answer that could not be
    // read.
    if (changes.failure) std::rethrow_exception(changes.failure);
    if (changes.complete) {
        refresh(jobId, std::move(changes.findings), onEvent);
    } else {
        std::vector<Map> changed = changedMaps(std::move(changes.findings));
        send(jobId, takeGone(changes.removed), std::move(changed), onEvent);
    }
    // Moves on after the events have been handed over. If onEvent throws, the old mark stays.
    mark_ = changes.mark;
}

// Created on first use and never deleted, so the pointer held by a facade stays valid even while
// other statics are destroyed at exit.
EngineAccess& process_engine() {
    static ProcessEngine* engine = new ProcessEngine;
    return *engine;
}

OrvaneEngine::OrvaneEngine(platform::channel::Endpoint ui) : OrvaneEngine(std::move(ui), Options{}) {}

// An engine or clock given in the options is held by plain pointer and not owned, so it must
// outlive the facade. Unset options fall back to the process-wide engine, the system clock and
// system_micros.
OrvaneEngine::OrvaneEngine(platform::channel::Endpoint ui, Options options)
    : channel(std::move(ui), "orvane/engine_adapter"),
      engine_(options.engine != nullptr ? options.engine : &process_engine()),
      clock_(options.clock != nullptr ? options.clock : &platform::ui::system_clock()),
      poll_(options.pollInterval),
      now_micros_(options.nowMicros ? std::move(options.nowMicros) : system_micros) {}

// Coroutines hold their own reference to this flag, so it outlives the facade. They test it after
// a wait and return without touching a member once it is false.
OrvaneEngine::~OrvaneEngine() { *alive_ = false; }

// The order matters: the library is bound first, then the database is opened, then the worker is
// configured from the adapter's reply. An exception leaves initialized false, so a later call runs
// the steps again; after success further calls return at once.
Task<> OrvaneEngine::initialize(std::string databasePath, std::optional<std::string> home) {
    if (initialized) co_return;
    if (!engine_->started()) co_await engine_->start();
    co_await api().initialize(databasePath);
    const Map reply = co_await _adapterMap("adapterInfo");
    std::optional<std::string> worker;
    if (const Value* w = reply.find("workerPath"); w != nullptr && w->get_string() != nullptr) worker = *w->get_string();
    // A home given by the caller wins; the adapter's homePath is read only when there is none.
    if (!home) {
        if (const Value* h = reply.find("homePath"); h != nullptr && h->get_string() != nullptr) home = *h->get_string();
    }
    // Both paths are needed. If either is missing the worker is left unconfigured and
    // initialization still succeeds.
    if (worker && home) co_await api().configureWorker(*worker, *home);
    initialized = true;
}

// Returns without waiting for the adapter. The state is shared with watch_native, so the call and
// the observation may end in either order.
std::shared_ptr<NativeOperation> OrvaneEngine::_startNative(std::string method, Map arguments) {
    auto state = std::make_shared<NativeOperation>();
    platform::ui::detach(watch_native(channel.invoke(std::move(method), Value(std::move(arguments))), state),
                         nullptr);
    return state;
}

// The counter keeps ids apart when two are made in the same microsecond: job "p1" at 5000000 with
// counter 3 gives "p1-files-5000000-3".
std::string OrvaneEngine::_nextSubJobId(const std::string& photoJobId) {
    const std::int64_t counter = subJobCounter++;
    return photoJobId + "-files-" + std::to_string(now_micros_()) + "-" + std::to_string(counter);
}

// Polls the engine's saved events until the job ends. Each pass checks for a cancel, reads the
// events after the cursor, forwards progress, sends changed findings and then either finishes or
// waits for poll_. Findings go out before the final event, so a handler that sees the end already
// has them. Failures leave as exceptions, without a final event.
Task<> OrvaneEngine::_observe(std::string jobId, EventCallback onEvent, std::optional<std::uint64_t> eventCursor,
                              std::shared_ptr<NativeOperation> nativeOperation) {
    // kept in the frame: after a wait, `this` may be gone
    const std::shared_ptr<const bool> alive = alive_;
    std::uint64_t cursor = eventCursor.value_or(0);
    std::optional<std::string> pauseReason;
    std::unordered_set<std::string> metadataAssets;
    KnownFindings knownFindings;

    for (;;) {
        // The erase both tests and uses up the mark that cancel() set, so one cancel stops one
        // observation. Checking at the top of each pass means a cancel made during the wait takes
        // effect before the next read.
        if (cancelledJobs.erase(jobId) > 0) {
            onEvent(event_map(jobId, "cancelled"));
            co_return;
        }
        EngineLibraryApi& engine = api();
        // an adapter reply that lands while this read is in flight may come
        // before the events it saved: only an end seen before the read counts
        const bool nativeEndedBeforeRead = nativeOperation && nativeOperation->done;
        MappedEvents events = co_await engine.mappedEvents(jobId, cursor);
        if (!*alive) co_return;
        std::optional<std::string> completion;
        std::optional<std::string> completionMessage;
        bool refresh = false;

        for (MappedEvent& event : events) {
            // The next read asks for what follows the last event seen, so no event is handled
            // twice in one observation.
            cursor = event.sequence;
            if (event.failure) std::rethrow_exception(event.failure);
            Map& payload = event.payload;
            const std::string& type = event.type;
            // The reason is only remembered here. It is sent with the final event, and only if the
            // status turns out to be "paused".
            if (type == "pause") {
                if (const Value* r = payload.find("reason"); r != nullptr && r->get_string() != nullptr)
                    pauseReason = *r->get_string();
            }
            // A set, so repeated metadata for one asset counts once: a1, a2, a1 gives 2. Its size
            // serves as the processed count when the payload brings none.
            if (type == "metadata") metadataAssets.insert(text_of(payload.find("assetId")));
            const char* label = photo_label(type);
            if (type == "phase" || type == "progress" || label != nullptr) {
                // the six keys are read before any is set, as from an untouched payload
                const Value* phase = present(payload, "phase");
                // The payload's own phase wins here, then the photo label, then "Scanning".
                Value phaseValue = phase != nullptr ? *phase : Value(label != nullptr ? label : "Scanning");
                // Here the photo label wins over the payload's phase. An "observation" event with
                // phase "x" is sent with phase "x" and label "Analysing locally"; a "progress"
                // event without a phase gets "Scanning" and "Analysing locally".
                Value labelValue = label != nullptr ? Value(label) : phase != nullptr ? *phase : Value("Analysing locally");
                Value processed;
                if (const Value* p = present(payload, "processed")) processed = *p;
                else if (const Value* a = present(payload, "processedAssets")) processed = *a;
                else processed = Value::int64(static_cast<std::int64_t>(metadataAssets.size()));
                // Whole seconds, rounded down: 1999 ms gives 1, and a missing elapsedMs gives 0.
                Value elapsed = Value::int64(whole(payload.find("elapsedMs")) / 1000);
                // a progress type is none of those read below, so the payload itself is sent
                Map progress = std::move(payload);
                progress.set("jobId", Value(jobId));
                progress.set("type", Value("progress"));
                progress.set("phase", std::move(phaseValue));
                progress.set("label", std::move(labelValue));
                progress.set("processed", std::move(processed));
                progress.set("elapsedSeconds", std::move(elapsed));
                onEvent(std::move(progress));
            }
            // Only noted here and acted on after the batch, so ten triggers in one batch cost a
            // single read of the findings.
            if (refresh_trigger(type)) refresh = true;
            // Ends the observation at once: later events of the batch are not handled and a
            // refresh already noted is not made.
            if (type == "error") throw std::runtime_error(text_of(payload.find("message")));
            if (type == "complete") {
                // The loop goes on, so the rest of the batch is still forwarded and a later status
                // event can replace this completion.
                completion = "complete";
                // a scan that stopped early says why beside its results
                if (const Value* m = payload.find("message"); m != nullptr && m->get_string() != nullptr)
                    completionMessage = *m->get_string();
            }
            if (type == "status") {
                const std::string status = text_of(payload.find("status"));
                if (status == "completed") {
                    completion = "complete";
                    refresh = true;
                } else if (status == "cancelled") {
                    completion = "cancelled";
                } else if (status == "paused") {
                    completion = "paused";
                } else if (status == "failed") {
                    throw std::runtime_error("The scan stopped; saved partial results are retained.");
                }
            }
        }

        // Done before the findings are read below, so that read comes after the installed owners
        // were submitted. Only file scans and the file part of folder photo scans are registered
        // for it.
        if (completion == "complete" && ownerCheckJobs.contains(jobId)) {
            co_await _checkInstalledOwners(jobId);
            if (!*alive) co_return;
        }

        if (refresh || completion == "complete") {
            // the first refresh of an observation reads every finding; the
            // later ones only those that changed after the one before
            MappedFindingChanges changes = co_await api().mappedFindingChanges(jobId, knownFindings.mark());
            if (!*alive) co_return;
            // Counted before apply takes over the lists.
            const bool large = changes.findings.size() + changes.removed.size() >= kLargeAnswer;
            knownFindings.apply(jobId, std::move(changes), onEvent);
            // what the answer was read into is free now, but the allocator would keep it
            if (large) platform::system::return_free_memory();
        }

        if (completion) {
            const bool paused = *completion == "paused";
            // A pause is reported as type "cancelled" with paused true, and with the reason if one
            // was seen. A completed job gets type "complete" with paused false.
            Map end = event_map(jobId, paused ? "cancelled" : completion->c_str());
            end.set("paused", Value(paused));
            if (paused && pauseReason) end.set("reason", Value(*pauseReason));
            if (completionMessage) end.set("message", Value(*completionMessage));
            // a cancel that came too late to stop this job must not stop its next observation
            cancelledJobs.erase(jobId);
            onEvent(std::move(end));
            co_return;
        }
        // Tested after the batch, so events saved before the adapter failed are still delivered
        // and a completion among them wins over the failure.
        if (nativeOperation && nativeOperation->failure) std::rethrow_exception(nativeOperation->failure);
        // An adapter that had ended before an empty read can add nothing more, so waiting on would
        // never finish. If the read did bring events, another pass follows to look for later ones.
        if (nativeEndedBeforeRead && events.empty())
            throw std::runtime_error("Native analysis ended without a saved completion checkpoint.");
        co_await platform::ui::delay(poll_, *clock_);
        if (!*alive) co_return;
    }
}

// Asks the engine which owners are in question, asks the adapter which of those are installed, and
// hands that answer back to the engine. The caller must test its own alive flag afterwards, as an
// early return here looks like a normal end.
Task<> OrvaneEngine::_checkInstalledOwners(std::string jobId) {
    const std::shared_ptr<const bool> alive = alive_;
    try {
        const dto::Strings candidates = co_await api().installedOwnerCandidates(jobId);
        if (!*alive) co_return;
        List ids;
        for (const std::string& id : candidates) ids.emplace_back(id);
        Map arguments;
        arguments.set("bundleIds", Value(std::move(ids)));
        const Value reply = co_await channel.invoke("installedOwners", Value(std::move(arguments)));
        if (!*alive) co_return;
        std::vector<std::string> installed;
        // A reply without a list still leads to a submission, with no installed ids.
        if (const Value* list = reply.find("bundleIds"); list != nullptr && list->get_list() != nullptr)
            for (const Value& id : *list->get_list()) installed.push_back(tc::value_text(id));
        co_await api().submitInstalledOwners(jobId, std::move(installed));
    } catch (...) {
        // the owner check only sharpens the findings; the scan's end stands without it
    }
}

// The job is registered before the first wait, so a cancel during preparation already reaches the
// engine. The mark of such a cancel is left in place and ends _observe on its first pass.
Task<> OrvaneEngine::scanFiles(std::string jobId, EventCallback onEvent, std::vector<std::string> roots) {
    engineJobs.insert(jobId);
    ownerCheckJobs.insert(jobId);
    const std::shared_ptr<const bool> alive = alive_;
    const dto::PreparedScan prepared = co_await api().prepareScan(jobId, std::move(roots));
    if (!*alive) co_return;
    // startScan needs the access token that prepareScan returned, so the two cannot be swapped or
    // run side by side.
    co_await api().startScan(jobId, prepared.accessToken);
    if (!*alive) co_return;
    co_await _observe(jobId, std::move(onEvent), std::uint64_t{0});
}

Task<> OrvaneEngine::resumeFiles(std::string jobId, EventCallback onEvent) {
    // A mark left by an earlier cancel would end the resumed observation on its first pass.
    cancelledJobs.erase(jobId);
    const std::shared_ptr<const bool> alive = alive_;
    const dto::ResumeResult result = co_await api().resume(jobId);
    if (!*alive) co_return;
    // All three are required, and the cursor is dereferenced below without another test. A refusal
    // comes before the job is registered.
    if (result.mode != "filesystem" || !result.workerStarted || !result.eventCursor)
        throw std::runtime_error("A fresh approved filesystem scan is required.");
    engineJobs.insert(jobId);
    ownerCheckJobs.insert(jobId);
    co_await _observe(jobId, std::move(onEvent), *result.eventCursor);
}

// The adapter does the analysis while the engine is polled for the events it saves. The job is not
// registered for the owner check.
Task<> OrvaneEngine::scanPhotos(std::string jobId, EventCallback onEvent) {
    engineJobs.insert(jobId);
    Map arguments;
    arguments.set("jobId", Value(jobId));
    auto native = _startNative("scanPhotos", std::move(arguments));
    co_await _observe(jobId, std::move(onEvent), std::uint64_t{0}, std::move(native));
}

Task<> OrvaneEngine::resumePhotos(std::string jobId, EventCallback onEvent) {
    cancelledJobs.erase(jobId);
    const std::shared_ptr<const bool> alive = alive_;
    const Map result = tc::ResumeContract::toPlatformMap(co_await api().resume(jobId));
    if (!*alive) co_return;
    const Value* mode = result.find("mode");
    const Value* start = result.find("nativeStartRequired");
    // A missing key or a value of the wrong type counts as a refusal, just like a different mode.
    if (mode == nullptr || mode->get_string() == nullptr || *mode->get_string() != "photos" || start == nullptr ||
        start->get_bool() == nullptr || !*start->get_bool())
        throw std::runtime_error("A fresh approved scan is required for this source.");
    const Value* cursor = result.find("eventCursor");
    // Without a usable cursor the events are read from the start: 42 stays 42, while -3 or a
    // missing key gives 0.
    std::uint64_t from = 0;
    if (cursor != nullptr) {
        if (const std::uint64_t* u = cursor->get_uint64()) from = *u;
        else if (auto n = cursor->get_int(); n && *n > 0) from = static_cast<std::uint64_t>(*n);
    }
    engineJobs.insert(jobId);
    Map arguments;
    arguments.set("jobId", Value(jobId));
    // The same adapter method as for a new scan; what differs on resuming is the cursor the events
    // are read from.
    auto native = _startNative("scanPhotos", std::move(arguments));
    co_await _observe(jobId, std::move(onEvent), from, std::move(native));
}

namespace {

// Hands the sub-job's progress and stop to the photo job's handler; its
// completion only ends the phase, and its findings stay out.
struct Forward {
    std::string photoJobId;
    EventCallback onEvent;
    // Shared because the callback works on its own copy of this struct, while _scanFolderPhotos
    // reads the flag after the sub-job ends.
    std::shared_ptr<bool> completed;
    void operator()(Map event) const {
        const std::string type = text_of(event.find("type"));
        if (type == "complete") {
            *completed = true;
            return;
        }
        if (type != "progress" && type != "cancelled") return;
        event.set("jobId", Value(photoJobId));
        // Overwrites the sub-job's value, so a paused sub-job also reaches the photo job's handler
        // as a plain cancel.
        if (type == "cancelled") event.set("paused", Value(false));
        onEvent(std::move(event));
    }
};

}  // namespace

// Works in two phases: a file scan of the roots under its own sub-job id, then the photo analysis
// of the images it found under the photo job's id. The cursor belongs to the photo job; the new
// sub-job is read from 0.
Task<> OrvaneEngine::_scanFolderPhotos(std::string jobId, EventCallback onEvent, std::vector<std::string> roots,
                                       std::optional<std::uint64_t> eventCursor) {
    const std::string subJob = _nextSubJobId(jobId);
    // Lets cancel(), which is given the photo job's id, find and stop the sub-job. It is set
    // before the first wait so that no cancel can miss it.
    folderFileJobs[jobId] = subJob;
    engineJobs.insert(jobId);
    engineJobs.insert(subJob);
    ownerCheckJobs.insert(subJob);
    const std::shared_ptr<const bool> alive = alive_;
    const dto::PreparedScan prepared = co_await api().prepareScan(subJob, std::move(roots));
    if (!*alive) co_return;
    co_await api().startScan(subJob, prepared.accessToken);
    if (!*alive) co_return;
    auto completed = std::make_shared<bool>(false);
    // a named callback: g++ 12 destroys a braced temporary in a co_await expression twice
    EventCallback forward = Forward{jobId, onEvent, completed};
    co_await _observe(subJob, std::move(forward), std::uint64_t{0});
    if (!*alive) co_return;
    if (!*completed) {
        // the photo job's stop ended with its sub-job; the mark has done its work
        cancelledJobs.erase(jobId);
        co_return;
    }
    // cancel() marks the photo job's id, while the first phase looks for the sub-job's mark. A
    // cancel that came as the file scan completed is therefore caught here, before the adapter is
    // started.
    if (cancelledJobs.erase(jobId) > 0) co_return;
    const dto::List<dto::Finding> sources = co_await api().folderPhotoSources(subJob);
    if (!*alive) co_return;
    List files;
    for (const dto::Finding& record : sources) {
        Map file = tc::FindingContract::toPlatformMap(record);
        const Value* identity = file.find("identity");
        const Value* path = file.find("path");
        // The adapter is handed only records that carry both an identity map and a text path; the
        // others are left out.
        if (identity != nullptr && identity->is_map() && path != nullptr && path->is_string())
            files.emplace_back(std::move(file));
    }
    Map arguments;
    arguments.set("jobId", Value(jobId));
    arguments.set("files", Value(std::move(files)));
    auto native = _startNative("scanFolderPhotos", std::move(arguments));
    co_await _observe(jobId, std::move(onEvent), eventCursor.value_or(0), std::move(native));
}

// Only the photo phase resumes from the saved cursor. The file scan runs anew over the roots the
// caller passes in.
Task<> OrvaneEngine::resumeFolderPhotos(std::string jobId, EventCallback onEvent, std::vector<std::string> roots) {
    cancelledJobs.erase(jobId);
    const std::shared_ptr<const bool> alive = alive_;
    const dto::ResumeResult result = co_await api().resume(jobId);
    if (!*alive) co_return;
    if (result.mode != "photos" || !result.nativeStartRequired || !result.eventCursor)
        throw std::runtime_error("A fresh approved photo scan is required.");
    co_await _scanFolderPhotos(jobId, std::move(onEvent), std::move(roots), *result.eventCursor);
}

Task<> OrvaneEngine::cancel(std::string jobId) {
    // Marked before the first wait, so a running observation sees the cancel even while the
    // adapter has not answered yet.
    cancelledJobs.insert(jobId);
    Map arguments;
    arguments.set("jobId", Value(jobId));
    co_await channel.invoke("cancel", Value(std::move(arguments)));
    // The targets are copied out first because the job maps may change during the waits of the
    // loop below.
    std::vector<std::string> targets;
    if (engineJobs.contains(jobId)) targets.push_back(jobId);
    if (auto it = cleanupJobs.find(jobId); it != cleanupJobs.end()) targets.push_back(it->second);
    // One job may have several tool jobs, and each of them gets its own stop.
    if (auto it = toolJobs.find(jobId); it != toolJobs.end())
        targets.insert(targets.end(), it->second.begin(), it->second.end());
    if (auto it = folderFileJobs.find(jobId); it != folderFileJobs.end()) targets.push_back(it->second);
    for (const std::string& target : targets) {
        try {
            co_await api().cancel(target);
        } catch (...) {
            // the job may have ended already; the others still get their stop
        }
    }
}

// A reply that is not a map becomes an empty one, so callers can look up keys and treat them as
// missing.
Task<Map> OrvaneEngine::_adapterMap(std::string method, Value arguments) {
    const Value reply = co_await channel.invoke(std::move(method), std::move(arguments));
    co_return reply.get_map() != nullptr ? *reply.get_map() : Map{};
}

Task<Map> OrvaneEngine::permission() { return _adapterMap("photosPermission"); }
Task<Map> OrvaneEngine::requestPermission() { return _adapterMap("requestPhotosPermission"); }

Task<std::vector<Map>> OrvaneEngine::history() {
    co_return (co_await api().mappedHistory()).sessions;
}

Task<std::vector<Map>> OrvaneEngine::resumableScans() {
    const dto::List<dto::ResumableScan> scans = co_await api().resumableScans();
    std::vector<Map> out;
    out.reserve(scans.size());
    for (const auto& scan : scans) out.push_back(tc::ResumableScanContract::toPlatformMap(scan));
    co_return out;
}

Task<Map> OrvaneEngine::recovery(std::string sessionId) {
    co_return (co_await api().mappedRecovery(sessionId)).map;
}

Task<std::vector<std::string>> OrvaneEngine::suggestedSelections(std::vector<std::string> manualKeeps,
                                                                 std::vector<Map> members, bool varied) {
    std::vector<dto::PhotoSelectionMember> records;
    records.reserve(members.size());
    // Every member is converted before the engine is asked, so one with a malformed number throws
    // ContractError and no selection is made.
    for (const Map& member : members) records.push_back(tc::selectionMember(member));
    const dto::Strings ids = co_await api().suggestedSelections(std::move(records), std::move(manualKeeps), varied);
    co_return ids.items();
}

}  // namespace orvane_engine
