// The runtime table's default binding: the operations of ov_ffi::runtime
// that exist. The others stay empty until the runtime offers them.

#include "ov_bridge/api/engine.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"

namespace ov_bridge::api::engine {

namespace {

RuntimeOperations make_default() {
    namespace rt = ov_ffi::runtime;
    RuntimeOperations ops;
    ops.cancel = [](std::string_view job) { return rt::cancel(job); };
    ops.configure_worker = [](std::string_view worker, std::string_view home) {
        return rt::configure_worker(worker, home);
    };
    ops.events_json = [](std::string_view job, std::int64_t cursor) {
        // the bridge clamps the cursor, so it is never negative here
        return rt::events_json(job, static_cast<std::uint64_t>(cursor < 0 ? 0 : cursor));
    };
    ops.findings_json = [](std::string_view job) { return rt::findings_json(job); };
    ops.initialize = [](std::string_view path) { return rt::initialize(path); };
    ops.installed_owner_candidates = [](std::string_view job) { return rt::installed_owner_candidates(job); };
    ops.prepare_scan = [](std::string_view job, const std::vector<std::string>& roots) {
        return rt::prepare_scan(job, roots);
    };
    ops.start_scan = [](std::string_view job, std::string_view token) { return rt::start_scan(job, token); };
    ops.submit_installed_owners = [](std::string_view job, const std::vector<std::string>& ids) {
        return rt::submit_installed_owners(job, ids);
    };
    // pause stays unbound: the runtime's pause takes no reason yet, and a pause
    // event must carry the one the user interface gave.
    return ops;
}

}  // namespace

const RuntimeOperations& default_runtime() {
    static const RuntimeOperations* table = new RuntimeOperations(make_default());
    return *table;
}

}  // namespace ov_bridge::api::engine
