/*
 * Hands a cleanup step the engine state it needs while the engine lock is held from the scan
 * lookup until the step returns. The step runs only for a scan registered in the engine's scan
 * map, and the first failed check returns its own error instead. The test helpers take the same
 * lock, one to put such a scan into the map and the other to lend out the store.
 */
#include "ov_ffi/cleanup_authority.hpp"

#include "engine_slot.hpp"

namespace ov_ffi::runtime {

Outcome<std::string> with_cleanup_authority(std::string_view scan_job_id, const CleanupStep& step) {
    return contained([&]() -> Outcome<std::string> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        Engine& engine = lock->engine();
        const auto scan = engine.scans.find(std::string(scan_job_id));
        if (scan == engine.scans.end()) return std::unexpected(std::string(kScanAuthorityUnavailable));
        // Taken only after the scan is found, so a call with an unknown scan id does not use up
        // the observation.
        auto owners = take_running_owners(engine, kObservationRequired);
        if (!owners) return std::unexpected(std::move(owners.error()));
        const ScanContext& context = scan->second;
        // These are references into the engine and to the local owner set, so the step must not
        // keep them after it returns.
        return step(CleanupAuthority{engine.store, context.roots, context.home, context.history, *owners});
    });
}

namespace testing {

Outcome<void> install_scan_for_tests(std::string_view job_id, std::vector<std::string> roots, std::string home,
                                     std::string history) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(std::move(lock.error()));
    ScanContext context;
    context.roots = std::move(roots);
    context.home = std::move(home);
    context.history = std::move(history);
    lock->engine().scans.insert_or_assign(std::string(job_id), std::move(context));
    return {};
}

Outcome<void> with_store_for_tests(const std::function<void(const ov_store::Store&)>& use) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(std::move(lock.error()));
    use(lock->engine().store);
    return {};
}

}  // namespace testing

}  // namespace ov_ffi::runtime
