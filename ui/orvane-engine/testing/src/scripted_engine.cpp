/*
 * Answers engine and channel calls from data a test has set, and keeps a record of the calls for
 * later checks. Engine methods note the call first, then mostly look for a scripted failure, then
 * answer from the public fields. Events and findings are numbered from two separate counters, and
 * a reader passes back the last number it saw to get what came later. Channel calls are parked
 * when their method is held, and otherwise go to a handler set by the test. A recursive printer
 * turns values into text for exact comparison.
 */
#include "orvane_engine/testing/scripted_engine.hpp"
#include "orvane_engine/testing/drive.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/channel/value_json.hpp"

namespace orvane_engine::testing {

namespace {

template <class T>
Task<T> ready(T value) {
    co_return value;
}
Task<> ready_void() { co_return; }

template <class T>
Task<T> failing(std::string text) {
    // The failure travels in the returned task, so the caller meets it when awaiting and not at
    // the call itself.
    platform::ui::Completer<T> done;
    done.fail_with(BridgeError(BridgeError::Kind::engine, std::move(text)));
    return done.future();
}

// Falls back to an empty object when the map has no JSON form, so that extras still hold an
// object.
std::string extras_text(const Map& extras) {
    auto json = platform::channel::to_json(Value(extras));
    return json ? json->dump() : std::string("{}");
}

// Moves a text out of the map. A key with another type of value stays, and so ends up in the
// event's extras. The text is copied before the erase because v points into the map.
std::optional<std::string> take_string(Map& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr || v->get_string() == nullptr) return std::nullopt;
    std::string text = *v->get_string();
    m.erase(key);
    return text;
}

std::optional<std::uint64_t> take_u64(Map& m, std::string_view key) {
    const Value* v = m.find(key);
    if (v == nullptr) return std::nullopt;
    auto n = v->get_int();
    // A negative number cannot be a u64; it is left in the map and reaches the extras instead.
    if (!n || *n < 0) return std::nullopt;
    m.erase(key);
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

// ---- ScriptedEngine -------------------------------------------------------------------

Task<> ScriptedEngine::start() {
    ++starts;
    calls.push_back("start");
    if (startFailure) {
        // The exchange clears the script, so the next start succeeds. A failed start leaves bound
        // as it was.
        std::string text = *std::exchange(startFailure, std::nullopt);
        return failing<void>(std::move(text));
    }
    bound = true;
    return ready_void();
}

EngineLibraryApi& ScriptedEngine::api() {
    // Thrown straight at the caller, not through a task, since api() returns a plain reference. A
    // test gets here by setting bound to false.
    if (!bound)
        throw BridgeError(BridgeError::Kind::state,
                          "The engine binding has not been initialised: await EngineLibrary::init first.");
    return *this;
}

void ScriptedEngine::maybeFail(const std::string& method) {
    auto it = failNext.find(method);
    if (it == failNext.end()) return;
    // The text is taken out before the erase, which destroys the entry that holds it.
    std::string text = std::move(it->second);
    failNext.erase(it);
    throw BridgeError(BridgeError::Kind::engine, std::move(text));
}

// Typed keys are taken out of a copy of the fields, and what remains becomes the extras. With
// {"phase":"scan","files":3} the phase field gets "scan" and the extras are {"files":3}.
std::uint64_t ScriptedEngine::append(const std::string& job, const std::string& type, const Map& fields) {
    Map rest = fields;
    dto::Event event;
    // One counter serves all jobs, so a single job's numbers may have gaps: appends to a, b, a
    // give a the numbers 1 and 3.
    event.sequence = nextSequence++;
    event.job_id = job;
    event.payload.type = type;
    event.payload.jobId = job;
    event.payload.phase = take_string(rest, "phase");
    event.payload.status = take_string(rest, "status");
    event.payload.processed = take_u64(rest, "processed");
    event.payload.elapsedMs = take_u64(rest, "elapsedMs");
    event.payload.total = take_u64(rest, "total");
    event.payload.bytesRead = take_u64(rest, "bytesRead");
    // Must follow the takes above, or the typed keys would show up in the extras as well.
    event.payload.extras = extras_text(rest);
    log[job].push_back(event);
    return event.sequence;
}

dto::Finding ScriptedEngine::finding(const std::string& id, std::uint64_t bytes, const Map& extras,
                                     const std::string& path) {
    dto::Finding f;
    f.id = id;
    f.title = id;
    f.category = "Large files";
    f.action = dto::FindingAction::trash;
    f.tier = dto::FindingTier::recommended;
    f.bytes = bytes;
    f.bytesKnown = true;
    if (!path.empty()) f.path = path;
    f.extras = extras_text(extras);
    return f;
}

// Matches by the start of the recorded line, so "start" also counts startScan calls, while "events
// a" counts the reads of job a and of any job whose name begins with a.
std::size_t ScriptedEngine::count(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

void ScriptedEngine::releaseEvents() {
    if (!held_) return;
    // held_ is emptied before the completion, so a new read held by code that runs from it is not
    // wiped out here.
    auto done = *std::exchange(held_, std::nullopt);
    done.complete(heldAnswer_);
}

// Turns a scripted failure into a failed task of result type T and returns it from the enclosing
// method. These methods are plain functions, so without the catch the exception would leave the
// call itself. It stands after the calls.push_back, so failed calls are recorded too.
#define SCRIPTED_GUARD(T, method)                       \
    try {                                               \
        maybeFail(method);                              \
    } catch (const BridgeError& e) {                    \
        return failing<T>(e.what());                    \
    }

Task<> ScriptedEngine::cancel(std::string job) {
    calls.push_back("cancel " + job);
    SCRIPTED_GUARD(void, "cancel")
    return ready_void();
}

Task<> ScriptedEngine::configureWorker(std::string worker, std::string home) {
    calls.push_back("configureWorker " + worker + " " + home);
    SCRIPTED_GUARD(void, "configureWorker")
    return ready_void();
}

// onEvents runs before the log is read, so events it appends can be part of this same answer. A
// scripted failure returns before the hook runs.
Task<dto::List<dto::Event>> ScriptedEngine::events(std::string job, std::uint64_t cursor) {
    calls.push_back("events " + job + " " + std::to_string(cursor));
    SCRIPTED_GUARD(dto::List<dto::Event>, "events")
    if (onEvents) onEvents(job, cursor);
    std::vector<dto::Event> out;
    for (const dto::Event& event : log[job]) {
        // The cursor is the last sequence already seen, so that event is not sent again.
        if (event.sequence <= cursor) continue;
        // One answer holds at most 512 events. With events 1 to 600 in the log, cursor 0 gives 1
        // to 512 and cursor 512 gives the other 88.
        if (out.size() == 512) break;
        out.push_back(event);
    }
    dto::List<dto::Event> answer(std::move(out));
    if (holdNextEvents) {
        // The flag is used up by one read. The answer is fixed now, so events appended while it is
        // held are not in it and need another read.
        holdNextEvents = false;
        held_.emplace();
        heldAnswer_ = answer;
        return held_->future();
    }
    return ready(answer);
}

Task<dto::ToolReceipt> ScriptedEngine::executeToolCleanup(std::string job) {
    calls.push_back("executeToolCleanup " + job);
    // Fails whatever the test set: failNext is not looked at here, nor in the other methods that
    // answer "not scripted".
    return failing<dto::ToolReceipt>("not scripted");
}

// Answers a copy of the job's findings; a job the test never filled gives an empty list.
Task<dto::List<dto::Finding>> ScriptedEngine::findings(std::string job) {
    calls.push_back("findings " + job);
    SCRIPTED_GUARD(dto::List<dto::Finding>, "findings")
    return ready(dto::List<dto::Finding>(findingsOf[job]));
}

// Keeps a job's findings sorted by id, which the binary search relies on; a list put into
// findingsOf by hand must be in that order too before this is called.
void ScriptedEngine::writeFinding(const std::string& job, dto::Finding finding) {
    std::vector<dto::Finding>& all = findingsOf[job];
    auto at = std::lower_bound(all.begin(), all.end(), finding.id,
                               [](const dto::Finding& f, const std::string& id) { return f.id < id; });
    // Stamped before the moves below, which may empty finding.id. The clock starts at 100, so the
    // first write gets 101.
    stamps_[job][finding.id] = ++clock_;
    if (at != all.end() && at->id == finding.id) *at = std::move(finding);
    else all.insert(at, std::move(finding));
}

void ScriptedEngine::removeFinding(const std::string& job, const std::string& id) {
    std::erase_if(findingsOf[job], [&](const dto::Finding& f) { return f.id == id; });
    // The stamp outlives the finding, and that is how findingChanges later knows of the removal.
    stamps_[job][id] = ++clock_;
}

// A coroutine, unlike the guarded methods, so what maybeFail throws ends in the task without the
// macro.
Task<dto::FindingChanges> ScriptedEngine::findingChanges(std::string job, std::uint64_t since) {
    if (!incrementalFindings) co_return co_await EngineLibraryApi::findingChanges(std::move(job), since);
    calls.push_back("findingChanges " + job + " " + std::to_string(since));
    // Shares its failure script with findings: a test sets failNext["findings"], not
    // "findingChanges".
    maybeFail("findings");
    dto::FindingChanges answer;
    // The mark to pass as since next time. If a is stamped 101 and b 102, since 101 answers b
    // alone with mark 102.
    answer.mark = clock_;
    // A since of 0 asks for everything, and the removed list then stays empty.
    answer.complete = since == 0;
    std::vector<dto::Finding> changed;
    std::vector<std::string> removed;
    const std::map<std::string, std::uint64_t>& stamps = stamps_[job];
    for (const dto::Finding& f : findingsOf[job]) {
        // Findings put straight into findingsOf have no stamp, so they appear in complete answers
        // but not in incremental ones.
        auto stamp = stamps.find(f.id);
        if (answer.complete || (stamp != stamps.end() && stamp->second > since)) changed.push_back(f);
    }
    // Every present finding stamped after since is already in changed, so a newer stamp without
    // one there means the id was removed. An id removed and then written again counts as changed.
    if (!answer.complete)
        for (const auto& [id, stamp] : stamps)
            if (stamp > since && std::none_of(changed.begin(), changed.end(), [&](const dto::Finding& f) {
                    return f.id == id;
                }))
                removed.push_back(id);
    answer.findings = dto::List<dto::Finding>(std::move(changed));
    answer.removed = dto::Strings(std::move(removed));
    co_return answer;
}

Task<dto::List<dto::Finding>> ScriptedEngine::folderPhotoSources(std::string job) {
    calls.push_back("folderPhotoSources " + job);
    SCRIPTED_GUARD(dto::List<dto::Finding>, "folderPhotoSources")
    return ready(dto::List<dto::Finding>(photoSourcesOf[job]));
}

Task<dto::List<dto::HistorySession>> ScriptedEngine::history() {
    calls.push_back("history");
    SCRIPTED_GUARD(dto::List<dto::HistorySession>, "history")
    return ready(dto::List<dto::HistorySession>());
}

Task<> ScriptedEngine::initialize(std::string path) {
    calls.push_back("initialize " + path);
    SCRIPTED_GUARD(void, "initialize")
    return ready_void();
}

Task<dto::Strings> ScriptedEngine::installedOwnerCandidates(std::string job) {
    calls.push_back("installedOwnerCandidates " + job);
    SCRIPTED_GUARD(dto::Strings, "installedOwnerCandidates")
    return ready(dto::Strings(installedCandidates));
}

Task<dto::Strings> ScriptedEngine::pausedPhotoJobs() {
    calls.push_back("pausedPhotoJobs");
    SCRIPTED_GUARD(dto::Strings, "pausedPhotoJobs")
    return ready(dto::Strings(pausedPhotos));
}

Task<dto::Strings> ScriptedEngine::photoCleanupAssets(std::string job) {
    calls.push_back("photoCleanupAssets " + job);
    return failing<dto::Strings>("not scripted");
}

Task<dto::CleanupPlan> ScriptedEngine::prepareCleanup(std::string job, std::vector<std::string>) {
    calls.push_back("prepareCleanup " + job);
    return failing<dto::CleanupPlan>("not scripted");
}

Task<dto::CleanupPlan> ScriptedEngine::prepareFolderPhotoCleanup(std::string files_job, std::string,
                                                                 std::vector<std::string>, std::vector<std::string>) {
    calls.push_back("prepareFolderPhotoCleanup " + files_job);
    return failing<dto::CleanupPlan>("not scripted");
}

Task<dto::RestorePlan> ScriptedEngine::prepareRestore(std::string session) {
    calls.push_back("prepareRestore " + session);
    return failing<dto::RestorePlan>("not scripted");
}

Task<dto::PreparedScan> ScriptedEngine::prepareScan(std::string job, std::vector<std::string> roots) {
    std::string line = "prepareScan " + job;
    for (const auto& root : roots) line += " " + root;
    calls.push_back(line);
    SCRIPTED_GUARD(dto::PreparedScan, "prepareScan")
    dto::PreparedScan prepared;
    prepared.jobId = job;
    // The token is derived from the job, so a test can predict the startScan line: job j gives
    // "token-j".
    prepared.accessToken = "token-" + job;
    prepared.roots = dto::Strings(roots);
    return ready(prepared);
}

Task<dto::Recovery> ScriptedEngine::recovery(std::string session) {
    calls.push_back("recovery " + session);
    SCRIPTED_GUARD(dto::Recovery, "recovery")
    if (auto it = recoveries.find(session); it != recoveries.end()) return ready(it->second);
    // A session without a script still gets an answer, with its own id and an empty extras object.
    dto::Recovery r;
    r.id = session;
    r.extras = "{}";
    return ready(r);
}

Task<dto::List<dto::ResumableScan>> ScriptedEngine::resumableScans() {
    calls.push_back("resumableScans");
    SCRIPTED_GUARD(dto::List<dto::ResumableScan>, "resumableScans")
    return ready(dto::List<dto::ResumableScan>(resumable));
}

Task<dto::ResumeResult> ScriptedEngine::resume(std::string job) {
    calls.push_back("resume " + job);
    SCRIPTED_GUARD(dto::ResumeResult, "resume")
    auto it = resumes.find(job);
    // Unlike recovery, a job without a script is an error here.
    if (it == resumes.end()) return failing<dto::ResumeResult>("No paused job");
    return ready(it->second);
}

Task<> ScriptedEngine::startScan(std::string job, std::string token) {
    calls.push_back("startScan " + job + " " + token);
    SCRIPTED_GUARD(void, "startScan")
    return ready_void();
}

Task<> ScriptedEngine::submitInstalledOwners(std::string job, std::vector<std::string> ids) {
    std::string line = "submitInstalledOwners " + job;
    for (const auto& id : ids) line += " " + id;
    calls.push_back(line);
    // Set before the failure check, so it shows the last list sent even when the call fails.
    submittedOwners = ids;
    SCRIPTED_GUARD(void, "submitInstalledOwners")
    return ready_void();
}

Task<dto::Strings> ScriptedEngine::suggestedSelections(std::vector<dto::PhotoSelectionMember>,
                                                       std::vector<std::string>, bool) {
    calls.push_back("suggestedSelections");
    // An empty list every time; failNext has no effect on this method.
    return ready(dto::Strings());
}

#undef SCRIPTED_GUARD

// ---- FakeChannel ----------------------------------------------------------------------

FakeChannel::FakeChannel(platform::channel::Endpoint native, std::string name) : channel_(std::move(native), name) {
    // The handler captures this, which is why the destructor takes it off the channel again.
    channel_.set_handler([this](const platform::channel::MethodCall& call, platform::channel::Responder responder) {
        calls.push_back(Call{call.method, call.arguments});
        // Checked before the handlers, so a held method waits even when it also has an answer.
        if (held_[call.method]) {
            waiting_[call.method].push_back(std::move(responder));
            return;
        }
        auto it = handlers_.find(call.method);
        if (it == handlers_.end()) {
            responder.not_implemented();
            return;
        }
        try {
            responder.success(it->second(call.arguments));
        } catch (const Error& e) {
            responder.error(e.code, e.message);
        }
    });
}

FakeChannel::~FakeChannel() { channel_.set_handler({}); }

void FakeChannel::on(const std::string& method, Handler handler) { handlers_[method] = std::move(handler); }

void FakeChannel::answer(const std::string& method, Value reply) {
    // The reply is kept in the handler, so every later call gets the same value until on, answer
    // or fail replaces it.
    on(method, [reply](const Value&) { return reply; });
}

void FakeChannel::fail(const std::string& method, std::string code, std::string message) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit Handler.
    on(method, [code, message](const Value&) -> Value { throw Error{code, message}; });
}

// Stays in force after a reply: later calls of the method wait as well.
void FakeChannel::hold(const std::string& method) { held_[method] = true; }

bool FakeChannel::holding(const std::string& method) const {
    auto it = waiting_.find(method);
    return it != waiting_.end() && !it->second.empty();
}

// Answers the call that has waited longest, one per reply, so two held calls need two replies.
// Does nothing when none is waiting, so check holding first if that matters.
void FakeChannel::reply(const std::string& method, Value value) {
    auto& queue = waiting_[method];
    if (queue.empty()) return;
    queue.front().success(std::move(value));
    queue.pop_front();
}

void FakeChannel::replyError(const std::string& method, std::string code, std::string message) {
    auto& queue = waiting_[method];
    if (queue.empty()) return;
    queue.front().error(std::move(code), std::move(message));
    queue.pop_front();
}

std::vector<FakeChannel::Call> FakeChannel::callsOf(const std::string& method) const {
    std::vector<Call> out;
    for (const Call& call : calls)
        if (call.method == method) out.push_back(call);
    return out;
}

}  // namespace orvane_engine::testing

namespace orvane_engine::testing {

// Walks maps and lists itself and leaves only the other values to to_json, so the order of keys is
// the map's own. Keys go through the same function, which gives text keys their quotes and
// escapes.
std::string ordered(const Value& value) {
    if (const Map* m = value.get_map()) {
        std::string out = "{";
        bool first = true;
        for (const auto& entry : *m) {
            if (!first) out += ",";
            first = false;
            out += ordered(entry.key) + ":" + ordered(entry.value);
        }
        return out + "}";
    }
    if (const platform::channel::List* l = value.get_list()) {
        std::string out = "[";
        for (std::size_t i = 0; i < l->size(); ++i) out += (i ? "," : "") + ordered((*l)[i]);
        return out + "]";
    }
    auto json = platform::channel::to_json(value);
    // A value without a JSON form prints as a question mark instead of failing the comparison with
    // an exception.
    return json ? json->dump() : std::string("?");
}

}  // namespace orvane_engine::testing
