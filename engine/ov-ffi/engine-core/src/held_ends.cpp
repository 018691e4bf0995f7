#include "ov_ffi/held_ends.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;

// Set while a timer thread runs; cleared by it under the engine lock, so a
// hold that comes after it looked for the last time starts a new one.
std::atomic<bool> g_timer_running{false};

// What the user interface lists: all but an "internal" true or a
// "visibleFinding" false, as the store's own rule.
bool listed(const json& finding) {
    const auto flag = [&](const char* key, bool value) {
        const auto it = finding.find(key);
        return it != finding.end() && it->is_boolean() && it->get<bool>() == value;
    };
    return finding.is_object() && !flag("internal", true) && !flag("visibleFinding", false);
}

std::string id_of(const json& finding) {
    const auto it = finding.is_object() ? finding.find("id") : finding.end();
    return it != finding.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ov_store::Result<void> store_end(const ov_store::Store& store, const std::string& job_id, const HeldEnd& end) {
    // all but the status event, which the store adds as it sets the status
    std::vector<json> events;
    events.reserve(end.events.size());
    for (std::size_t i = 0; i + 1 < end.events.size(); ++i) events.push_back(json::parse(end.events[i]));
    std::vector<ov_store::FindingWrite> findings;
    findings.reserve(end.findings.size());
    for (const HeldFinding& f : end.findings) findings.emplace_back(f.id, json::parse(f.text));
    auto ended = store.finish_running_job(job_id, end.status, events, findings);
    if (!ended) return std::unexpected(std::move(ended.error()));
    return {};
}

// Stores the held end at `it` and drops it, or drops it alone when the job
// was ended another way meanwhile (that end stands); `it` then points past
// it. Otherwise it stays held and the store's refusal is answered.
ov_store::Result<void> settle_held(Engine& engine, std::map<std::string, HeldEnd, std::less<>>::iterator& it) {
    auto stored = store_end(engine.store, it->first, it->second);
    if (!stored && stored.error().kind != ov_store::StoreError::NotAcceptingObservations &&
        stored.error().kind != ov_store::StoreError::NotFound)
        return stored;
    it = engine.scan_jobs.held_ends.erase(it);
    return {};
}

void retry_until_stored() {
    auto wait = kHeldEndFirstWait;
    const auto until = std::chrono::steady_clock::now() + kHeldEndTimerBound;
    for (;;) {
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, kHeldEndLongestWait);
        // the lock alone: taking the engine would store them as well, but the
        // timer must also see an engine that is gone
        auto again = contained([&]() -> Outcome<bool> {
            auto lock = LockAccess::lock_slot();
            if (!lock) return std::unexpected(std::move(lock.error()));
            Engine* engine = LockAccess::engine_of(*lock);
            if (engine) store_held_ends(*engine);
            if (engine && !engine->scan_jobs.held_ends.empty() && std::chrono::steady_clock::now() < until)
                return true;
            g_timer_running = false;
            return false;
        });
        if (again && *again) continue;
        // a poisoned lock holds nothing any more
        if (!again) g_timer_running = false;
        return;
    }
}

void start_timer() {
    if (g_timer_running.exchange(true)) return;
    try {
        std::thread(retry_until_stored).detach();
    } catch (...) {
        // no thread: the next engine call stores it
        g_timer_running = false;
    }
}

}  // namespace

ov_store::Result<void> end_running_job(Engine& engine, std::string_view job_id, ov_store::JobStatus status,
                                       const std::vector<json>& events,
                                       const std::vector<ov_store::FindingWrite>& findings) {
    // a held end is the job's end already
    if (held_end(engine, job_id)) return std::unexpected(ov_store::StoreError::not_accepting());
    auto ended = engine.store.finish_running_job(job_id, status, events, findings);
    if (ended) return {};
    if (!ended.error().disk_failure()) return std::unexpected(std::move(ended.error()));
    HeldEnd held{.events = {}, .findings = {}, .status = status};
    for (const json& event : events) {
        auto text = ov_json::dump(event);
        if (!text) return std::unexpected(ov_store::StoreError::serialization(text.error()));
        held.events.push_back(std::move(*text));
    }
    // and the status event, as the store records it with the end
    held.events.push_back(R"({"status":")" + std::string(ov_store::status_name(status)) + R"(","type":"status"})");
    for (const auto& [id, value] : findings) {
        auto text = ov_json::dump(value);
        if (!text) return std::unexpected(ov_store::StoreError::serialization(text.error()));
        HeldFinding finding{id, std::move(*text), listed(value)};
        // a later update of the same finding wins, as in the store
        auto same = std::find_if(held.findings.begin(), held.findings.end(), [&](const auto& f) { return f.id == id; });
        if (same != held.findings.end())
            *same = std::move(finding);
        else
            held.findings.push_back(std::move(finding));
    }
    engine.scan_jobs.held_ends.insert_or_assign(std::string(job_id), std::move(held));
    start_timer();
    return {};
}

void store_held_ends(Engine& engine) {
    auto& held = engine.scan_jobs.held_ends;
    for (auto it = held.begin(); it != held.end();) {
        auto stored = settle_held(engine, it);
        if (stored) continue;
        // a disk that refuses one refuses the others too
        if (stored.error().disk_failure()) return;
        ++it;
    }
}

ov_store::Result<void> store_held_end(Engine& engine, std::string_view job_id) {
    auto& held = engine.scan_jobs.held_ends;
    auto it = held.find(job_id);
    if (it == held.end()) return {};
    return settle_held(engine, it);
}

const HeldEnd* held_end(const Engine& engine, std::string_view job_id) {
    const auto& held = engine.scan_jobs.held_ends;
    if (held.empty()) return nullptr;
    const auto it = held.find(job_id);
    return it == held.end() ? nullptr : &it->second;
}

std::vector<json> with_held_findings(std::vector<json> stored, const HeldEnd& end) {
    std::set<std::string, std::less<>> replaced;
    for (const HeldFinding& f : end.findings) replaced.insert(f.id);
    std::erase_if(stored, [&](const json& f) { return replaced.contains(id_of(f)); });
    for (const HeldFinding& f : end.findings) {
        if (!f.visible) continue;
        json value = json::parse(f.text);
        const auto at = std::lower_bound(stored.begin(), stored.end(), f.id,
                                         [](const json& a, const std::string& id) { return id_of(a) < id; });
        stored.insert(at, std::move(value));
    }
    return stored;
}

}  // namespace ov_ffi::runtime
