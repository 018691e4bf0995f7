#pragma once
// The operations behind the numbered bridge functions. Each calls one
// operation of the engine runtime, through a table that tests replace, and
// turns its answer into the bridge's records.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_bridge/api/dto.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_bridge::api::engine {

using namespace ov_bridge::api::dto;

// An operation's failure: the engine's (or the mapping's) sentence, passed on
// unchanged, or a failure of the call itself (`call` set: a slot a test's
// table left empty, a value the wire cannot carry).
struct Error {
    std::string text;
    bool call = false;
};
template <class T>
using Answer = std::expected<T, Error>;

// Generated from the definition file: one operation per numbered function,
// its arguments in decoding order.
#define OV_FUNCTION(id, name, Result, ...) Answer<Result> name(__VA_ARGS__);
#include "ov_bridge/api/interface_each.hpp"

// The answer of function 2, always the same.
inline constexpr EngineCapabilities kCapabilities{1, true, true, false};

// The engine runtime operations the bridge calls, one slot each. The default
// binds every slot; a table a test installs may leave some empty, and calls
// that need one fail as calls.
using ov_ffi::Outcome;
// The runtime's answer about changed findings, the findings as one array text.
struct RuntimeFindingChanges {
    std::uint64_t mark = 0;
    bool complete = false;
    std::string findings_json;
    std::vector<std::string> removed;
};
struct RuntimeOperations {
    std::function<Outcome<void>(std::string_view job_id)> cancel;
    std::function<Outcome<void>(std::string_view worker, std::string_view home)> configure_worker;
    std::function<Outcome<std::string>(std::string_view job_id, std::int64_t cursor)> events_json;
    std::function<Outcome<std::string>(std::string_view job_id)> execute_tool_cleanup_json;
    std::function<Outcome<std::string>(std::string_view job_id)> findings_json;
    std::function<Outcome<RuntimeFindingChanges>(std::string_view job_id, std::uint64_t since)> finding_changes;
    std::function<Outcome<std::string>(std::string_view scan_job_id)> folder_photo_sources;
    std::function<Outcome<std::string>()> history_json;
    std::function<Outcome<void>(std::string_view database_path)> initialize;
    std::function<Outcome<std::vector<std::string>>(std::string_view scan_job_id)> installed_owner_candidates;
    std::function<Outcome<void>(std::string_view job_id, std::string_view reason)> pause;
    std::function<Outcome<std::vector<std::string>>()> paused_photo_jobs;
    std::function<Outcome<std::vector<std::string>>(std::string_view photo_job_id)> photo_cleanup_assets;
    std::function<Outcome<std::string>(std::string_view scan_job_id, std::string_view ids_json, bool confirmed)>
        prepare_cleanup_json;
    std::function<Outcome<std::string>(std::string_view folder_job_id, std::string_view photo_job_id,
                                       std::string_view selected_json, const std::vector<std::string>& keeps,
                                       bool confirmed)>
        prepare_folder_photo_cleanup_json;
    std::function<Outcome<std::string>(std::string_view session_id)> prepare_restore_json;
    std::function<Outcome<std::string>(std::string_view job_id, const std::vector<std::string>& roots)> prepare_scan;
    std::function<Outcome<std::string>(std::string_view session_id)> recovery_json;
    std::function<Outcome<std::string>()> resumable_scans_json;
    std::function<Outcome<std::string>(std::string_view job_id)> resume;
    std::function<Outcome<void>(std::string_view job_id, std::string_view token)> start_scan;
    std::function<Outcome<void>(std::string_view job_id, const std::vector<std::string>& ids)> submit_installed_owners;
    std::function<Outcome<std::vector<std::string>>(std::string_view members_json,
                                                    const std::vector<std::string>& keeps, bool varied)>
        suggested_selections;
    std::function<Outcome<std::string>(std::string_view scan_job_id, std::string_view ids_json, bool confirmed)>
        validate_cleanup_json;
};

// Forwards every slot to ov_ffi::runtime.
const RuntimeOperations& default_runtime();
// The table in use (the default unless replaced). Replacing it is for tests,
// while no call runs; the table must outlive its use.
const RuntimeOperations& runtime();
void use_runtime(const RuntimeOperations& table);

// The JSON the runtime takes for a list of ids and for photo group members.
std::string ids_json(const std::vector<std::string>& ids);
std::string members_json(const std::vector<PhotoSelectionMember>& members);

}  // namespace ov_bridge::api::engine
