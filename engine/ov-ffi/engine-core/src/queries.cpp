/*
 * Answers read queries on a job's events and findings as compact JSON text, and holds the encoders
 * that write it. Each query takes the engine first and keeps its lock until it returns, so the
 * stored records and a held end, one kept in memory after the disk refused it, are read as one
 * state. What is held is merged into the answer, so a reader sees the job's end before the store
 * has it.
 */
#include "ov_ffi/queries.hpp"

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/held_ends.hpp"
#include "ov_json/record.hpp"
#include "ov_json/value.hpp"

namespace ov_ffi::runtime {

namespace {

Outcome<std::string> write_compact(const nlohmann::json& value) {
    auto text = ov_json::dump(value);
    if (!text) return std::unexpected(text.error());
    return std::move(*text);
}

}  // namespace

// Answers one page of events after `cursor`. The caller passes the last sequence it got as the
// next cursor; an empty array means there is nothing further yet.
Outcome<std::string> events_json(std::string_view job_id, std::uint64_t cursor) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    const Engine& engine = lock->engine();
    // a held end follows what is stored, as it will once it is stored
    const HeldEnd* held = held_end(engine, job_id);
    auto page = held ? engine.store.events_json(job_id, cursor, kEventPageSize, held->events)
                     : engine.store.events_json(job_id, cursor, kEventPageSize);
    if (!page) return store_error(page.error());
    return std::move(*page);
}

Outcome<std::string> findings_json(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    const Engine& engine = lock->engine();
    auto findings = engine.store.visible_findings(job_id);
    if (!findings) return store_error(findings.error());
    if (const HeldEnd* held = held_end(engine, job_id)) return encode(with_held_findings(std::move(*findings), *held));
    return encode(*findings);
}

Outcome<FindingChanges> finding_changes(std::string_view job_id, std::uint64_t since) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    const Engine& engine = lock->engine();
    auto changes = engine.store.finding_changes(job_id, since);
    if (!changes) return store_error(changes.error());
    if (const HeldEnd* held = held_end(engine, job_id)) {
        // every visible finding, the held ones over the stored: the store's
        // writes of them later come after this mark, as changes of nothing
        auto stored = engine.store.visible_findings(job_id);
        if (!stored) return store_error(stored.error());
        // Marked complete with nothing removed, because the list below is the whole of the visible
        // findings and not a difference.
        FindingChanges out{changes->mark, true, {}, {}};
        auto listed = encode(with_held_findings(std::move(*stored), *held));
        if (!listed) return std::unexpected(std::move(listed.error()));
        out.findings_json = std::move(*listed);
        return out;
    }
    FindingChanges out{changes->mark, changes->complete, {}, std::move(changes->removed)};
    // Two brackets, and a comma for each text, which is at most one byte too many: texts of 10 and
    // 20 bytes reserve 34 and fill 33.
    std::size_t size = 2;
    for (const std::string& text : changes->texts) size += text.size() + 1;
    out.findings_json.reserve(size);
    out.findings_json.push_back('[');
    for (const std::string& text : changes->texts) {
        if (out.findings_json.size() > 1) out.findings_json.push_back(',');
        out.findings_json.append(text);
    }
    out.findings_json.push_back(']');
    return out;
}

Outcome<std::string> encode(const nlohmann::json& value) { return write_compact(value); }

// Writes the same bytes as encode, but sets each element of the named list to null once it is
// written, so the full tree and the full text need not be in memory together. The object is spent
// afterwards; after a failure the elements before the bad one are gone as well.
Outcome<std::string> encode_releasing(nlohmann::json& object, std::string_view list_key) {
    if (!object.is_object()) return encode(object);
    try {
        ov_json::Writer w;
        w.begin_object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            w.key(it.key());
            // Only a top-level array under this key is released; any other member is written whole
            // and kept.
            if (it.key() != list_key || !it->is_array()) {
                w.value(*it);
                continue;
            }
            w.begin_array();
            for (nlohmann::json& element : *it) {
                w.element();
                w.value(element);
                element = nlohmann::json();
            }
            w.end_array();
        }
        w.end_object();
        return std::move(w.out);
    } catch (const ov_json::Failure& f) {
        return std::unexpected(f.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Outcome<std::string> encode(const std::vector<nlohmann::json>& values) {
    std::string out;
    out.reserve(128);
    out.push_back('[');
    for (const nlohmann::json& v : values) {
        auto text = ov_json::dump(v);
        if (!text) return std::unexpected(text.error());
        // The opening bracket alone makes the size 1, and a JSON text is never empty, so a larger
        // size means an element came before.
        if (out.size() > 1) out.push_back(',');
        out.append(*text);
    }
    out.push_back(']');
    return out;
}

Outcome<std::string> encode(const std::vector<ResourceTriple>& triples) {
    nlohmann::json items = nlohmann::json::array();
    // The position gives each value its meaning: kind 1, size 5 and name "a" become [1,5,"a"].
    for (const auto& [kind, size, name] : triples) items.push_back(nlohmann::json::array({kind, size, name}));
    return write_compact(items);
}

}  // namespace ov_ffi::runtime
