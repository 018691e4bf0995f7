/*
 * Answers the plugin's method channel: it checks the arguments of each call, then replies at once
 * or starts work that replies later. Native jobs share one slot, activeJob, which reserve takes
 * and release gives back. System events and cancel calls mark a job in cancelled, where checkpoint
 * finds it, and also stop the current vision request and the library adapter. The mutex guards the
 * slot, the marks and those two pointers, while finish brings late replies to the main queue.
 */
#include "engine_adapter/plugin.hpp"

#include <cstdlib>

#include "engine_adapter/installed_owners.hpp"
#include "engine_adapter/running_owners.hpp"
#include "engine_adapter/shim.h"
#include "ov_apple/photo_library_adapter.hpp"
#include "platform/system/bundle.hpp"

namespace orvane_engine {

namespace pc = platform::channel;
using ov_apple::OVAppleError;

namespace {

// Stands in when a call carries no map. arguments_of returns a reference, so the empty map has to
// outlive the call.
const pc::Map kNoArguments;

const pc::Map& arguments_of(const pc::MethodCall& call) {
    const auto* map = call.arguments.get_map();
    return map ? *map : kNoArguments;
}

// An absent key and a value of another kind both give null, so handle reports them as the same
// missing argument.
const std::string* text_at(const pc::Map& arguments, std::string_view key) {
    const auto* value = arguments.find(key);
    return value ? value->get_string() : nullptr;
}

bool is_true(const pc::Map& arguments, std::string_view key) {
    const auto* value = arguments.find(key);
    const bool* flag = value ? value->get_bool() : nullptr;
    // Absent, non-boolean and false all count as false, so a deletion's "confirmed" has to be an
    // explicit true.
    return flag && *flag;
}

// A list whose every element is of the kind; none otherwise.
template <class Test>
const pc::List* list_at(const pc::Map& arguments, std::string_view key, Test test) {
    const auto* value = arguments.find(key);
    const auto* list = value ? value->get_list() : nullptr;
    if (!list) return nullptr;
    for (const auto& element : *list) {
        // One wrong element rejects the whole list, which lets callers dereference the elements
        // untested. An empty list passes, so a caller that needs content must check for it.
        if (!test(element)) return nullptr;
    }
    return list;
}

const pc::List* texts_at(const pc::Map& arguments, std::string_view key) {
    return list_at(arguments, key, [](const pc::Value& v) { return v.is_string(); });
}

std::vector<std::string> strings_of(const pc::List& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    // Dereferences without a test, so the list must have come through texts_at.
    for (const auto& text : texts) out.push_back(*text.get_string());
    return out;
}

const pc::List* maps_at(const pc::Map& arguments, std::string_view key) {
    return list_at(arguments, key, [](const pc::Value& v) { return v.is_map(); });
}

// The value of the first of the keys that is present.
const pc::Value* first_present(const pc::Map& arguments, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        // A key whose value is of the wrong kind still ends the search, so the caller has to test
        // the kind of what it gets.
        if (const auto* value = arguments.find(key)) return value;
    }
    return nullptr;
}

std::string home_directory() {
    // An unset, empty or relative HOME is not used, which keeps the paths built from it absolute.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    return "/";
}

}  // namespace

OrvaneEnginePlugin::Environment OrvaneEnginePlugin::default_environment() {
    // The values fill Environment by position. Authorization and running owners are given as
    // functions, so they are read anew at each use instead of being fixed at registration.
    return {platform::system::shared_system(), home_directory(),
            platform::system::application_bundle_path().value_or("/"),
            [] { return ov_apple::OVPhotoLibraryAdapter::authorization(); }, [] { return OVRunningOwners::observe(); },
            {"/Applications", home_directory() + "/Applications", "/System/Applications"}};
}

void OrvaneEnginePlugin::register_with(pc::PluginRegistrar& registrar) {
    (void)register_with(registrar, default_environment());
}

std::shared_ptr<OrvaneEnginePlugin> OrvaneEnginePlugin::register_with(pc::PluginRegistrar& registrar,
                                                                      Environment environment) {
    pc::MethodChannel channel(registrar.messenger(), std::string(kChannelName));
    auto plugin =
        std::make_shared<OrvaneEnginePlugin>(Private{}, registrar.messenger().main_queue(), std::move(environment));
    // Done after make_shared and not in the constructor, because weak_from_this is still empty
    // while the object is being built.
    plugin->observe();
    // The handler does not keep the plugin alive. A call that arrives after its end is answered as
    // not implemented, so the caller is not left waiting.
    channel.set_handler([weak = std::weak_ptr(plugin)](const pc::MethodCall& call, pc::Responder result) {
        if (auto self = weak.lock()) self->handle(call, std::move(result));
        else result.not_implemented();
    });
    registrar.add_plugin(plugin);
    return plugin;
}

// The queue is serial: owner lookups and planned moves posted to it run one after another, so a
// long cleanup delays an owners call made after it.
OrvaneEnginePlugin::OrvaneEnginePlugin(Private, pc::MainQueue& main_queue, Environment environment)
    : main_queue_(main_queue),
      environment_(std::move(environment)),
      queue(std::make_unique<pc::SerialQueue>("orvane.engine.folder")) {}

OrvaneEnginePlugin::~OrvaneEnginePlugin() {
    // The subscriptions end before the other members are destroyed. A callback that still runs
    // finds its weak pointer expired and does nothing.
    pressure.reset();
    notifications.clear();
}

void OrvaneEnginePlugin::observe() {
    // Without a system object there are no automatic pauses, and jobs stop only through cancel or
    // their own failures.
    if (!environment_.system) return;
    const std::weak_ptr<OrvaneEnginePlugin> weak = weak_from_this();
    notifications.push_back(environment_.system->on_thermal_change([weak] {
        auto self = weak.lock();
        // The notice also comes when the machine cools down, so the state is tested before
        // pausing.
        if (self && self->under_thermal_pressure()) self->pauseNative("thermal_pressure");
    }));
    notifications.push_back(environment_.system->on_will_sleep([weak] {
        if (auto self = weak.lock()) self->pauseNative("system_sleep");
    }));
    // The reported level is not looked at; a notice of any level pauses the job.
    pressure = environment_.system->on_memory_pressure([weak](platform::system::MemoryPressure) {
        if (auto self = weak.lock()) self->pauseNative("memory_pressure");
    });
}

bool OrvaneEnginePlugin::under_thermal_pressure() const {
    // The comparison relies on the states being ordered by severity, so states above serious count
    // as well.
    return environment_.system && environment_.system->thermal_state() >= platform::system::ThermalState::serious;
}

// The arguments are a reference into the call, which may be gone when queued work runs, so each
// lambda below takes copies. The responder is moved into whichever path will answer and must not
// be used after that.
void OrvaneEnginePlugin::handle(const pc::MethodCall& call, pc::Responder result) {
    const pc::Map& arguments = arguments_of(call);
    const auto& method = call.method;

    if (method == "adapterInfo") {
        std::string bundle = environment_.bundle_path;
        // Adds the slash if it is missing, so "/A.app" and "/A.app/" both give
        // "/A.app/Contents/Helpers/ov-worker".
        if (!bundle.ends_with('/')) bundle += '/';
        result.success(pc::Map{{"homePath", environment_.home_path},
                               {"workerPath", bundle + "Contents/Helpers/ov-worker"},
                               {"photosSupported", true}});
    } else if (method == "photosPermission") {
        result.success(pc::Map{{"permission", permissionWord(photosAuthorization())}});
    } else if (method == "requestPhotosPermission") {
        requestPhotosPermission(std::move(result));
    } else if (method == "scanPhotos") {
        const auto* job = text_at(arguments, "jobId");
        if (!job) return result.error("job", "Missing job ID");
        std::optional<std::vector<std::string>> assets;
        // A missing list, or one with a non-string in it, leaves assets without a value, which
        // differs from an empty list.
        if (const auto* ids = texts_at(arguments, "assetIds")) assets = strings_of(*ids);
        const auto* hash = arguments.find("hashOriginals");
        const bool* flag = hash ? hash->get_bool() : nullptr;
        // Hashing is on unless the caller sends an explicit false.
        startPhotosScan(*job, std::move(assets), flag ? *flag : true, std::move(result));
    } else if (method == "scanFolderPhotos") {
        const auto* job = text_at(arguments, "jobId");
        const auto* files = maps_at(arguments, "files");
        if (!job || !files) return result.error("folder", "Missing verified folder photo inputs");
        startFolderPhotos(*job, *files, std::move(result));
    } else if (method == "runningOwners") {
        // The strong pointer keeps the plugin alive until the queued work has handed over its
        // reply.
        queue->post([self = shared_from_this(), result = std::move(result)]() mutable {
            auto owners = self->pushRunningOwners();
            if (!owners) return self->fail(std::move(result), owners.error());
            pc::List names(owners->begin(), owners->end());
            self->finish(std::move(result), pc::Reply::success(std::move(names)));
        });
    } else if (method == "installedOwners") {
        const auto* ids = texts_at(arguments, "bundleIds");
        // A list over the limit is refused whole, not cut short, so the answer cannot silently
        // leave out candidates.
        if (!ids || ids->size() > kMaximumBundleIds) {
            return result.error("owners", "A bounded bundleIds list is required");
        }
        queue->post([self = shared_from_this(), candidates = strings_of(*ids),
                     result = std::move(result)]() mutable {
            const auto kept = OVInstalledOwners::observe(
                candidates, OVInstalledOwners::workspace_lookup(self->environment_.application_folders));
            self->finish(std::move(result), pc::Reply::success(pc::Map{{"bundleIds", pc::List(kept.begin(), kept.end())}}));
        });
    } else if (method == "executeCleanup" || method == "executeRestore" || method == "restore") {
        const pc::Map* source = &arguments;
        // The plan may be nested under "plan" or be the arguments themselves; a "plan" that is not
        // a map is ignored.
        if (const auto* plan = arguments.find("plan"); plan && plan->is_map()) source = plan->get_map();
        if (!maps_at(*source, "entries")) {
            return result.error("cleanup", "The engine's durable cleanup plan is missing.");
        }
        const auto* id = first_present(*source, {"jobId", "cleanupJobId", "sessionId"});
        const auto* text = id ? id->get_string() : nullptr;
        // Plans without a text ID share this name. Since reserve admits one job at a time, two of
        // them cannot run together under it.
        const std::string job = text ? *text : std::string("native-cleanup");
        // Reserved before queueing, so a second job is refused at once instead of waiting behind
        // the first.
        if (auto reserved = reserve(job); !reserved) return fail(std::move(result), reserved.error());
        // Both restore spellings run as restores. The plan is copied, and its entries were checked
        // above, so the lambda can dereference them.
        queue->post([self = shared_from_this(), job, plan = *source, restore = method != "executeCleanup",
                     result = std::move(result)]() mutable {
            self->runPlannedMoves(job, *plan.find("entries")->get_list(), plan, restore, std::move(result));
        });
    } else if (method == "deletePhotos") {
        const auto* id = first_present(arguments, {"scanJobId", "jobId"});
        const auto* job = id ? id->get_string() : nullptr;
        const auto* assets = texts_at(arguments, "assetIds");
        // The reviewed and manually kept lists must be present but may be empty, while the list to
        // delete must name at least one asset.
        if (!is_true(arguments, "confirmed") || !job || !assets || assets->empty() ||
            !texts_at(arguments, "reviewedAssetIds") || !texts_at(arguments, "manualKeeps")) {
            return result.error("confirmation", "Confirm deletion of the reviewed photos first");
        }
        // Read at the time of the call, since the permission may have changed since the scan.
        // Codes other than 3 and 4 are refused.
        const int authorization = photosAuthorization();
        if (authorization != 3 && authorization != 4) {
            return result.error("access", "Photos permission is unavailable");
        }
        startPhotoDeletion(*job, strings_of(*assets), strings_of(*texts_at(arguments, "reviewedAssetIds")),
                           strings_of(*texts_at(arguments, "manualKeeps")), std::move(result));
    } else if (method == "cancel") {
        // The reply is the same with or without a job ID and whether or not that job is running,
        // so it confirms the request, not an actual stop.
        if (const auto* job = text_at(arguments, "jobId")) cancel_job(*job);
        result.success(pc::Map{{"cancelled", true}});
    } else {
        result.not_implemented();
    }
}

ov_apple::Result<> OrvaneEnginePlugin::reserve(const std::string& job) {
    std::lock_guard guard(lock);
    // A second reservation is refused even for the same job ID, so each successful reserve needs
    // one release.
    if (activeJob) return std::unexpected(OVAppleError::unavailable("another_native_scan_is_running"));
    activeJob = job;
    // Removes a mark left from earlier use of the ID, which would otherwise stop the new run at
    // its first checkpoint.
    cancelled.erase(job);
    return {};
}

void OrvaneEnginePlugin::release(const std::string& job) {
    // The separator keeps similar IDs apart: "scan1|" matches "scan1|a" but not "scan10|a".
    const std::string prefix = job + "|";
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // request's destructor runs with the mutex already free.
    std::shared_ptr<CancellableRequest> dropped;
    std::lock_guard guard(lock);
    // A release for a job that does not hold the slot leaves the running job and its request
    // alone, but still clears the entries kept under its own ID.
    if (activeJob == job) {
        activeJob.reset();
        // Dropped, not cancelled; a pause that read it earlier still holds it.
        dropped = std::exchange(activeVision, nullptr);
    }
    std::erase_if(previewPaths, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    cancelled.erase(job);
    std::erase_if(cachedAssets, [&](const auto& key) { return key.starts_with(prefix); });
}

// Turns a pending stop into a paused failure the job can return. The mark is copied under the lock
// and the thermal state is read outside it, so no system call is made while the mutex is held.
ov_apple::Result<> OrvaneEnginePlugin::checkpoint(const std::string& job) {
    bool marked = false;
    {
        std::lock_guard guard(lock);
        marked = cancelled.contains(job);
    }
    if (marked) return std::unexpected(OVAppleError::paused("user_cancelled"));
    if (under_thermal_pressure()) return std::unexpected(OVAppleError::paused("thermal_pressure"));
    return {};
}

// Stops whatever job holds the slot. The pointers are copied under the lock and used after it, so
// the calls out cannot block on the mutex, and the copies stay valid if release runs meanwhile.
void OrvaneEnginePlugin::pauseNative(const std::string& reason) {
    std::optional<std::string> job;
    std::shared_ptr<CancellableRequest> vision;
    std::shared_ptr<PausableAdapter> adapter;
    {
        std::lock_guard guard(lock);
        job = activeJob;
        vision = activeVision;
        adapter = libraryAdapter;
        // Marked before the vision request is cancelled, so a job woken by that cancellation
        // already finds the mark at its checkpoint.
        if (job) cancelled.insert(*job);
    }
    if (vision) vision->cancel();
    if (!job) return;
    (void)submitPause(*job, reason);
    if (adapter) adapter->pause(reason);
}

std::int32_t OrvaneEnginePlugin::submitPause(std::string_view job, std::string_view reason) {
    // Pauses from here and from the Photos scan pass through this function, so the reason is
    // bounded in one place before it reaches the engine.
    return pair(job, bounded(reason), ovp_submit_pause);
}

// Works for a job that is not running too: the mark and the engine's pause are still made. With
// "B" active, cancelling "A" leaves B's vision request and the adapter untouched.
void OrvaneEnginePlugin::cancel_job(const std::string& job) {
    std::shared_ptr<CancellableRequest> vision;
    std::shared_ptr<PausableAdapter> adapter;
    bool active = false;
    {
        std::lock_guard guard(lock);
        cancelled.insert(job);
        active = activeJob == job;
        if (active) vision = activeVision;
        adapter = libraryAdapter;
    }
    if (vision) vision->cancel();
    (void)submitPause(job, "user_cancelled");
    if (active && adapter) adapter->pause("user_cancelled");
}

void OrvaneEnginePlugin::finish(pc::Responder result, pc::Reply reply) {
    // Posting to the main queue lets workers and system callbacks reply from whatever thread they
    // run on.
    main_queue_.post([result = std::move(result), reply = std::move(reply)]() mutable { result.reply(std::move(reply)); });
}

void OrvaneEnginePlugin::fail(pc::Responder result, const ov_apple::Failure& error) {
    // Adapter failures share one code, so callers can tell them apart only by the message.
    finish(std::move(result), pc::Reply::error("engine_adapter", ov_apple::localized_description(error)));
}

void OrvaneEnginePlugin::set_active_vision(const std::string& job, std::shared_ptr<CancellableRequest> request) {
    std::lock_guard guard(lock);
    // A request from a job that has lost the slot is not stored, so it cannot replace the one a
    // pause should cancel.
    if (activeJob == job) activeVision = std::move(request);
}

void OrvaneEnginePlugin::set_library_adapter(std::shared_ptr<PausableAdapter> adapter) {
    std::lock_guard guard(lock);
    libraryAdapter = std::move(adapter);
}

std::optional<std::string> OrvaneEnginePlugin::active_job() const {
    std::lock_guard guard(lock);
    // Returns a copy, which may be out of date once the lock is gone; code that must act on the
    // slot has to test it under the lock, as release does.
    return activeJob;
}

bool OrvaneEnginePlugin::is_cancelled(const std::string& job) const {
    std::lock_guard guard(lock);
    return cancelled.contains(job);
}

}  // namespace orvane_engine
