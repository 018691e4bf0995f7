// Resumable scans and their resume. A filesystem scan starts over in a new
// worker once its saved roots and their parent chains are proven again; a
// photo job is started again by the native side.
#include "resume.hpp"

#include <fcntl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_json/record.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"
#include "platform/fs/fs.hpp"
#include "ov_ffi/scan_request.hpp"

namespace ov_ffi::runtime {

namespace {

// The part of a scan checkpoint that names what was scanned; the two lists belong together by
// index. The parent chains are read separately, so that a checkpoint without them gets its own
// refusal.
struct SavedScope {
    std::vector<std::string> roots;
    std::vector<ov_scan::FileIdentity> root_identities;
};

}  // namespace

}  // namespace ov_ffi::runtime

// A specialisation has to be declared in a namespace that encloses its template, so the runtime
// namespace is closed around it. It must also come before the first from_value call for this type.
template <>
struct ov_json::RecordTraits<ov_ffi::runtime::SavedScope> {
    using T = ov_ffi::runtime::SavedScope;
    static constexpr std::string_view name = "struct SavedScope";
    static constexpr auto fields =
        std::make_tuple(field("roots", &T::roots), field("rootIdentities", &T::root_identities));
};

namespace ov_ffi::runtime {

using nlohmann::json;

namespace {

// Inclusive bound on the roots accepted from a checkpoint: 4096 pass, 4097 are refused as an
// incomplete scope.
constexpr std::size_t kMaxSavedRoots = 4096;

bool same_components(std::string_view a, std::string_view b) {
    return ov_base::paths::names(a) == ov_base::paths::names(b);
}

// One saved root against the disk; answers its fresh identity.
Outcome<ov_scan::FileIdentity> revalidate_root(const std::string& root, const ov_scan::FileIdentity& saved,
                                               const policy_environment::AncestorChain& parents, std::string_view home,
                                               std::string_view history) {
    // The checks on the path come first and the folder is opened only afterwards. The first
    // failure ends the proof for this root.
    OV_TRY(inspect_root(root));
    // application data may be scanned although cleanup never touches it, as at preparation
    if (ov_core::policy::is_protected(root, home, history) &&
        ov_core::policy::location_kind(root, home) != ov_core::policy::LocationKind::AppData)
        return refuse(kProtectedRoot);
    // The chain is computed afresh and must list the same parent paths in the same order as the
    // saved one. Only paths are compared here; the saved records themselves are checked by
    // revalidate_ancestors.
    auto chain = policy_environment::safe_ancestors(root);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->size() != parents.size() || !std::equal(chain->begin(), chain->end(), parents.begin(),
                                                       [](const ov_scan::ScanFile& now, const ov_scan::ScanFile& then) {
                                                           return same_components(now.path, then.path);
                                                       }))
        return refuse(kChainIncomplete);
    OV_TRY(policy_environment::revalidate_ancestors(parents));

    // The open descriptor pins one folder, so the identity read from it cannot switch to another
    // folder if the path is replaced meanwhile. O_DIRECTORY makes the open fail on anything that
    // is not a directory.
    auto opened = platform::fs::open_no_follow(AT_FDCWD, root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return std::unexpected(cleanup::error(ov_scan::Error::os(opened.error().value)));
    auto held = ov_scan::identity_fd(opened->get());
    if (!held) return std::unexpected(cleanup::error(held.error()));
    // Only device, inode and mode must match the saved identity. Size and times may differ, since
    // files can come and go in a root while its scan is paused.
    if (!ov_base::is_directory(held->mode) || held->dataless() || held->device != saved.device ||
        held->inode != saved.inode || held->mode != saved.mode)
        return refuse(kRootReplaced);
    // the path must still lead to the folder that is open
    auto by_path = ov_scan::read_identity(root);
    if (!by_path) return std::unexpected(cleanup::error(by_path.error()));
    // Both identities were read just now, so here they are compared as a whole, unlike the
    // comparison with the saved one.
    if (*by_path != *held) return refuse(kRootChanged);
    // Repeated after the open, so that a parent changed between the first check and the identity
    // reads is noticed.
    OV_TRY(policy_environment::revalidate_ancestors(parents));
    return *held;
}

// Builds the offer from stored data alone, without looking at the roots on disk. A failed store
// read fails the whole list, while a paused scan whose checkpoint has no usable root list is only
// left out.
Outcome<std::string> list_locked() {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    const ov_store::Store& store = (*lock)->store;
    auto jobs = store.jobs();
    if (!jobs) return store_error(jobs.error());
    std::vector<json> entries;
    for (const ov_store::Job& job : *jobs) {
        if (job.kind != "filesystem" || job.status != ov_store::JobStatus::Paused) continue;
        auto checkpoint = store.checkpoint(job.id);
        if (!checkpoint) return store_error(checkpoint.error());
        if (!*checkpoint || !(*checkpoint)->payload.is_object()) continue;
        const json& payload = (*checkpoint)->payload;
        const auto roots = payload.find("roots");
        if (roots == payload.end() || !roots->is_array()) continue;
        const auto parents = payload.find("rootParents");
        // resumeAvailable says only that parent chains were saved as an array. The resume itself
        // reads and proves them, so it can still refuse a scan listed as available.
        entries.push_back(json{{"jobId", job.id},
                               {"requiresFreshEnumeration", true},
                               {"resumeAvailable", parents != payload.end() && parents->is_array()},
                               {"roots", *roots},
                               {"status", "paused"},
                               {"updatedMs", job.updated_ms}});
    }
    order_resumable_scans(entries);
    return encode(entries);
}

// What resume needs once the engine lock is released. The request has meaning only when
// worker_path is set; a photo job leaves both empty.
struct Resumed {
    json answer;
    std::optional<std::string> worker_path;  // a filesystem scan's new worker, started without the lock
    json request;
};

// Decides and records the resume under one hold of the engine lock. For a filesystem scan the
// checks of status, old worker, roots and worker path all come before the store restarts the job,
// so a refusal from them returns with the restart not yet made.
Outcome<Resumed> resume_locked(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const ov_store::Store& store = engine.store;
    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    auto saved = store.checkpoint(job_id);
    if (!saved) return store_error(saved.error());
    // Tested before the job's kind, so a job of any kind without a checkpoint gets this answer.
    if (!*saved) return refuse("No saved progress");

    if (job->kind == "photos") {
        // This branch only reads from the store. The photo job stays paused, and its answer hands
        // over the checkpoint and asks for a native start.
        if (job->status != ov_store::JobStatus::Paused) return refuse("Only paused photo scans can resume");
        auto cursor = store.latest_event_sequence(job_id);
        if (!cursor) return store_error(cursor.error());
        auto checkpoint = value_of(**saved);
        if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
        return Resumed{.answer = json{{"checkpoint", std::move(*checkpoint)},
                                      {"eventCursor", *cursor},
                                      {"jobId", job_id},
                                      {"mode", "photos"},
                                      {"nativeStartRequired", true},
                                      {"requiresFreshEnumeration", true},
                                      {"requiresRevalidation", true},
                                      {"status", "awaitingNativeRevalidation"}},
                       .worker_path = std::nullopt,
                       .request = {}};
    }
    if (job->kind != "filesystem" || job->status != ov_store::JobStatus::Paused)
        return refuse("Only paused filesystem or photo scans can resume");
    // Pause kills the worker but leaves its entry until the process is reaped, so a paused job can
    // still have one. Going on here would put two workers under the same job id.
    if (engine.scan_jobs.workers.contains(std::string(job_id))) return refuse(kWorkerStopping);

    auto context = revalidated_resume_context(**saved, engine.home, engine.storage_dir);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!engine.scan_jobs.worker_path) return refuse("Bundled worker not configured");
    auto parts = build_scan_request(engine, job_id, *context);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Converted to JSON before the context is moved into the engine at the end.
    auto identities = value_of(context->root_identities);
    if (!identities) return std::unexpected(std::move(identities.error()));
    auto parents = value_of(context->root_parents);
    if (!parents) return std::unexpected(std::move(parents.error()));

    // Read before the restart, so the cursor does not count events that the restart or the new
    // worker may add. A reader continuing from it will not miss them.
    auto cursor = store.latest_event_sequence(job_id);
    if (!cursor) return store_error(cursor.error());
    // Carries the same three lists that revalidated_resume_context reads, so this scan can be
    // paused and resumed again. The identities are the ones just read from disk, not the saved
    // ones.
    const json payload{{"digestCacheCoverage", std::move(parts->coverage)},
                       {"requiresFreshEnumeration", true},
                       {"revalidationRequired", true},
                       {"rootIdentities", std::move(*identities)},
                       {"rootParents", std::move(*parents)},
                       {"roots", context->roots}};
    OV_TRY(store.restart_filesystem_scan(job_id, payload));
    // Read back so that the answer carries the checkpoint as the store now holds it.
    auto restarted = store.checkpoint(job_id);
    if (!restarted) return store_error(restarted.error());
    if (!*restarted) return refuse("Resumed checkpoint missing");

    auto checkpoint = value_of(**restarted);
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    // The answer already says that the worker has started, although the launch comes later. That
    // holds because resume returns it only after a successful launch and otherwise returns the
    // error.
    Resumed resumed{.answer = json{{"checkpoint", std::move(*checkpoint)},
                                   {"eventCursor", *cursor},
                                   {"jobId", job_id},
                                   {"mode", "filesystem"},
                                   {"nativeStartRequired", false},
                                   {"requiresFreshEnumeration", true},
                                   {"requiresRevalidation", true},
                                   {"roots", context->roots},
                                   {"status", "running"},
                                   {"workerStarted", true}},
                    .worker_path = *engine.scan_jobs.worker_path,
                    .request = std::move(parts->request)};
    // Moving the context must come last, since the payload and the answer above still read its
    // roots. It happens under the same lock, so the context is in place before the worker is
    // launched.
    engine.scan_jobs.scans.insert_or_assign(std::string(job_id), std::move(*context));
    return resumed;
}

}  // namespace

// Turns a checkpoint into a scan context, all or nothing: one root that fails its proof refuses
// the whole resume, and no partial context is returned.
Outcome<ScanContext> revalidated_resume_context(const ov_store::Checkpoint& checkpoint, std::string_view home,
                                                std::string_view history) {
    auto scope = ov_json::from_value<SavedScope>(checkpoint.payload);
    if (!scope) return std::unexpected(std::move(scope.error()));
    const auto saved_parents =
        checkpoint.payload.is_object() ? checkpoint.payload.find("rootParents") : checkpoint.payload.end();
    // A payload without the key ends here, and a value of the wrong shape gets the same refusal
    // just below.
    if (saved_parents == checkpoint.payload.end()) return refuse(kLacksAncestors);
    auto parents = ov_json::from_value<std::vector<policy_environment::AncestorChain>>(*saved_parents);
    if (!parents) return refuse(kLacksAncestors);
    const std::size_t count = scope->roots.size();
    // The loop below indexes all three lists with one counter, so their lengths must agree. Two
    // roots with two identities but one parent chain are refused.
    if (count == 0 || count > kMaxSavedRoots || scope->root_identities.size() != count || parents->size() != count)
        return refuse(kScopeIncomplete);

    // The roots and parent chains are moved out of the saved data, but the saved identities stay
    // in scope because the loop still compares against them.
    ScanContext context{.roots = std::move(scope->roots),
                        .root_identities = {},
                        .root_parents = std::move(*parents),
                        .home = std::string(home),
                        .history = std::string(history),
                        .policy = {},
                        .walk = {}};
    context.root_identities.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto fresh =
            revalidate_root(context.roots[i], scope->root_identities[i], context.root_parents[i], home, history);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        context.root_identities.push_back(*fresh);
    }
    return context;
}

Outcome<std::string> resumable_scans_json() {
    return contained([] { return list_locked(); });
}

// Works in two phases: resume_locked releases the engine lock when it returns, and only then is a
// filesystem worker launched. Holding the lock across both would block the launch, which takes it
// itself.
Outcome<std::string> resume(std::string_view job_id) {
    return contained([&]() -> Outcome<std::string> {
        auto resumed = resume_locked(job_id);
        if (!resumed) return std::unexpected(std::move(resumed.error()));
        if (resumed->worker_path) {
            // the launch takes the engine lock again to register the worker
            auto launched =
                worker_process::launch(job_id, *resumed->worker_path, std::move(resumed->request), worker_host());
            if (!launched) {
                // The store already holds the job as restarted, so the failure goes to
                // worker_finished before the caller hears of it. The error text is read here first
                // and moved out only on the next line.
                worker_finished(job_id, launched.error());
                return std::unexpected(std::move(launched.error()));
            }
        }
        return encode(resumed->answer);
    });
}

}  // namespace ov_ffi::runtime
