/*
 * Keeps the registry of running jobs and the threads that carry them. An accepted start registers
 * a Job and launches a thread for run_body; cancel looks the job up and stops it, and finish drops
 * the entry, which frees its place. The registry is guarded by state_lock_ and the thread list by
 * threads_lock_, and the code here does not hold both at once. An ended thread stays listed until
 * a later start or the destructor joins it. The remaining functions find the bundled tools and
 * describe what the engine offers.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <platform/fs/fs.hpp>
#include <platform/system/memory.hpp>

#include "ov_media/media_engine.hpp"

namespace ov_media {

namespace pc = platform::channel;
namespace pfs = platform::fs;

const Preset* find_preset(std::string_view name) noexcept {
    for (const auto& preset : kPresets)
        if (preset.name == name) return &preset;
    return nullptr;
}

// The fallback export writes this text as the file's description, and inspection searches
// lower-cased metadata for kMarkerNeedle. The prefix must go on containing that needle once
// lower-cased, or finished files would be compressed again.
std::string marker(std::string_view preset) {
    std::string out(kMarkerPrefix);
    out.append(preset);
    return out;
}

pc::Map progress_event(double fraction, std::string_view label) {
    return pc::Map{{"type", "progress"}, {"progress", fraction}, {"label", label}};
}

OrvaneMediaEngine::OrvaneMediaEngine(MediaEngineOptions options, Emit emit)
    : options_(std::move(options)), emit_(std::move(emit)) {}

OrvaneMediaEngine::~OrvaneMediaEngine() {
    // Bodies refer to the engine: stop them and wait, so none outlives it.
    std::vector<std::shared_ptr<Job>> running;
    {
        const std::lock_guard guard(state_lock_);
        for (const auto& [id, job] : jobs_) running.push_back(job);
    }
    // state_lock_ has to be free by now: each worker ends in finish, which takes it, so joining
    // with it held would deadlock.
    for (const auto& job : running) job->cancel();
    const std::lock_guard guard(threads_lock_);
    for (auto& worker : threads_)
        if (worker.thread.joinable()) worker.thread.join();
}

// Goes up two levels from the running program: "/x/Contents/MacOS/app" gives
// "/x/Contents/Resources/ffmpeg". Only the Resources folder is checked here; whether the tools are
// in it is left to ffmpeg_available.
std::optional<std::string> OrvaneMediaEngine::default_resource_directory() {
    auto program = pfs::canonical_path("/proc/self/exe");
    if (!program) return std::nullopt;
    const auto slash = program->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string folder = program->substr(0, slash);  // Contents/MacOS
    const auto up = folder.rfind('/');
    if (up == std::string::npos) return std::nullopt;
    const std::string resources = folder.substr(0, up) + "/Resources";
    if (auto status = pfs::status_followed(resources); !status || (status->mode & S_IFMT) != S_IFDIR)
        return std::nullopt;
    return resources + "/ffmpeg";
}

namespace {

// A regular file (links followed) this process may execute.
bool executable_file(const std::string& path) {
    auto status = pfs::status_followed(path);
    if (!status || (status->mode & S_IFMT) != S_IFREG) return false;
    return pfs::access_at(AT_FDCWD, path, X_OK).has_value();
}

}  // namespace

// Both tools are needed, and the disk is asked on each call, so the answer can change while the
// engine lives.
bool OrvaneMediaEngine::ffmpeg_available() const {
    if (!options_.resource_directory) return false;
    const std::string& folder = *options_.resource_directory;
    return executable_file(folder + "/ffmpeg") && executable_file(folder + "/ffprobe");
}

pc::Map OrvaneMediaEngine::capabilities() const {
    const bool tools = ffmpeg_available();
    pc::List presets;
    for (const auto& preset : kPresets) presets.emplace_back(preset.name);
    return pc::Map{
        {"available", true},
        {"engine", tools ? kEngineTools : kEngineFallback},
        {"hardwareAcceleration", true},
        {"presets", std::move(presets)},
        {"bundledFFmpeg", tools},
        {"supportsHDR", false},
        {"supportsSlowMotion", false},
        {"preservesOriginal", true},
    };
}

void OrvaneMediaEngine::reap_finished_threads() {
    const std::lock_guard guard(threads_lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        // The worker sets this flag as its last act, so the join waits only for the thread to exit
        // and never for a running job.
        if (it->done->load()) {
            if (it->thread.joinable()) it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

Result<void> OrvaneMediaEngine::start(const pc::Map& arguments) {
    static constexpr const char* kRequired = "A job identifier and input file are required.";
    const pc::Value* id = arguments.find("jobId");
    const std::string* job_id = id != nullptr ? id->get_string() : nullptr;
    if (job_id == nullptr || job_id->empty() || job_id->size() > kMaxJobId)
        return std::unexpected(MediaError::message(kRequired));
    const pc::Value* input = arguments.find("inputPath");
    const std::string* input_path = input != nullptr ? input->get_string() : nullptr;
    if (input_path == nullptr || input_path->empty()) return std::unexpected(MediaError::message(kRequired));
    const pc::Value* named = arguments.find("preset");
    const std::string* preset_name = named != nullptr ? named->get_string() : nullptr;
    // A preset that is absent or not a string means "balanced"; a string that matches no preset is
    // refused.
    const Preset* preset = find_preset(preset_name != nullptr ? std::string_view(*preset_name) : "balanced");
    if (preset == nullptr) return std::unexpected(MediaError::message("Unknown compression preset."));

    reap_finished_threads();
    auto job = std::make_shared<Job>(*job_id);
    {
        const std::lock_guard guard(state_lock_);
        // The search and the insertion share one lock. Otherwise two starts with the same
        // identifier, or two after the last free place, could both succeed.
        const bool taken = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) { return entry.first == *job_id; });
        if (taken || jobs_.size() >= static_cast<std::size_t>(kMaxJobs))
            return std::unexpected(
                MediaError::message("This job already exists or two compression jobs are already running."));
        jobs_.emplace_back(*job_id, job);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::lock_guard guard(threads_lock_);
    // The thread outlives this call, so it takes its own copies of the input path and the request;
    // the preset pointer aims into kPresets. The job may even end before its Worker is listed,
    // which does no harm because the done flag is shared.
    threads_.push_back(Worker{std::thread([this, job, input = *input_path, request = arguments, preset, done] {
                                  run_body(job, input, request, *preset);
                                  // the decoders' frames and their threads' arenas are free now,
                                  // but the allocator would keep them
                                  platform::system::return_free_memory();
                                  done->store(true);
                              }),
                              done});
    return {};
}

void OrvaneMediaEngine::cancel(const std::string& job_id) {
    std::shared_ptr<Job> job;
    {
        const std::lock_guard guard(state_lock_);
        for (const auto& [id, registered] : jobs_)
            if (id == job_id) job = registered;
    }
    // Called after the lock is released; the shared pointer keeps the job alive even if finish
    // removes it meanwhile. An unknown identifier does nothing.
    if (job) job->cancel();
}

void OrvaneMediaEngine::finish(const std::string& job_id) {
    const std::lock_guard guard(state_lock_);
    std::erase_if(jobs_, [&](const auto& entry) { return entry.first == job_id; });
}

std::size_t OrvaneMediaEngine::running_jobs() const {
    const std::lock_guard guard(state_lock_);
    return jobs_.size();
}

// Job events are sent from the worker threads, so with two jobs running emit_ can be entered by
// both at once. Without an emit_ the event is dropped.
void OrvaneMediaEngine::send(const Job& job, pc::Map payload) const {
    payload.set("jobId", job.id);
    if (emit_) emit_(std::move(payload));
}

}  // namespace ov_media
