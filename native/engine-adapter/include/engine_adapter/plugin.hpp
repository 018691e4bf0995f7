#pragma once
// The native plugin behind "orvane/engine_adapter": the method table with its
// argument checks, the single native job slot, cancellation marks, and the
// pauses that thermal pressure, sleep and memory pressure push to the engine.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_adapter/engine_calls.hpp"
#include "ov_apple/error.hpp"
#include "ov_apple/push_sink.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/channel/serial_queue.hpp"
#include "platform/system/system.hpp"

#include <nlohmann/json_fwd.hpp>

namespace platform::vision {
class RequestFactory;
}
namespace platform::photos {
class Library;
}

namespace orvane_engine {

inline constexpr std::string_view kChannelName = "orvane/engine_adapter";
inline constexpr std::string_view kRegistrarKey = "OrvaneEnginePlugin";
inline constexpr std::size_t kMaximumBundleIds = 4096;

// A request in flight that a pause may cancel (the folder photo analysis).
// Held shared, so a cancel that races the request's end reaches a live object.
class CancellableRequest {
public:
    virtual ~CancellableRequest() = default;
    virtual void cancel() = 0;
};

// What the Photos-library adapter offers the plugin's pauses.
class PausableAdapter {
public:
    virtual ~PausableAdapter() = default;
    virtual void pause(const std::string& reason) = 0;
};

class OrvaneEnginePlugin : public OrvaneEngineCalls, public std::enable_shared_from_this<OrvaneEnginePlugin> {
public:
    struct Environment {
        std::shared_ptr<platform::system::SystemEvents> system;
        std::string home_path;
        std::string bundle_path;
        // Photos authorisation status, 0 to 4 as the system numbers them.
        std::function<int()> photos_authorization = {};
        // The names of the running programs and applications, taken afresh
        // on every call; none fails every Trash move.
        std::function<ov_apple::Result<std::vector<std::string>>()> running_owners = {};
        // Where installed applications are looked up, in order.
        std::vector<std::string> application_folders = {};
        // The analysis requests of folder photos; none for this system's own.
        const platform::vision::RequestFactory* vision_requests = nullptr;
        // The Photos library; none for the process's own.
        std::shared_ptr<platform::photos::Library> photos_library = nullptr;
    };

    // The machine's own conditions, home and bundle.
    static Environment default_environment();

    // Creates the channel on the registrar's messenger and the plugin that serves it.
    static void register_with(platform::channel::PluginRegistrar& registrar);
    static std::shared_ptr<OrvaneEnginePlugin> register_with(platform::channel::PluginRegistrar& registrar,
                                                             Environment environment);

    ~OrvaneEnginePlugin();

    // On the main thread, for every call of the channel.
    void handle(const platform::channel::MethodCall& call, platform::channel::Responder result);

    ov_apple::Result<> reserve(const std::string& job);
    void release(const std::string& job);
    ov_apple::Result<> checkpoint(const std::string& job);
    void pauseNative(const std::string& reason);
    // A fresh running-owner list handed to the engine, and returned.
    ov_apple::Result<std::vector<std::string>> pushRunningOwners();
    // Moves every entry of an engine plan to the Trash, or back when
    // `restore`, one at a time; answers once with the counts and every
    // entry's outcome, after the job slot was freed.
    void runPlannedMoves(const std::string& job, const platform::channel::List& entries,
                         const platform::channel::Map& plan, bool restore, platform::channel::Responder result);
    // Always posted to the main queue, never answered inline.
    void finish(platform::channel::Responder result, platform::channel::Reply reply);
    void fail(platform::channel::Responder result, const ov_apple::Failure& error);

    // The Vision request of the active folder photo job; ignored for a job
    // that does not hold the slot.
    void set_active_vision(const std::string& job, std::shared_ptr<CancellableRequest> request);
    void set_library_adapter(std::shared_ptr<PausableAdapter> adapter);

    // The one push sink of the photo adapters. It holds the plugin without
    // owning it; the plugin outlives every holder.
    ov_apple::OVApplePushSink sink();
    // The preview file of an asset, named by the asset and its signature and
    // kept for the rest of the job under the asset key.
    ov_apple::Result<std::string> previewURL(const std::string& job, const std::string& asset,
                                             const std::optional<std::string>& signature);
    // <home>/Library/Application Support/Orvane/Engine/Thumbnails
    std::string previewFolder() const;
    // The engine's pause of a job; a reason past the engine's limit is cut
    // at a character boundary so the pause is never refused for its length.
    static std::int32_t submitPause(std::string_view job, std::string_view reason);
    // The word of a Photos authorisation status ("authorized", "limited" ...).
    static std::string permissionWord(int status);
    // The first `count` user-perceived characters of a UTF-8 text.
    static std::string firstCharacters(std::string_view text, std::size_t count);

    // A proof of every reviewed asset, read afresh from the library.
    ov_apple::Result<nlohmann::json> photoProofs(const std::vector<std::string>& ids) const;
    // The engine's approval of deleting `selected` against the proofs.
    static ov_apple::Result<> validatePhotoCleanup(const std::string& job, const std::vector<std::string>& selected,
                                                   const nlohmann::json& current,
                                                   const std::vector<std::string>& manual);

    std::optional<std::string> active_job() const;
    bool is_cancelled(const std::string& job) const;

private:
    struct Private {};

public:
    OrvaneEnginePlugin(Private, platform::channel::MainQueue& main_queue, Environment environment);

private:
    void observe();
    void cancel_job(const std::string& job);
    bool under_thermal_pressure() const;
    ov_apple::Result<> sinkMetadata(const std::string& job, const std::string& asset, std::string_view metadata);
    ov_apple::Result<> sinkObservation(const std::string& job, const std::string& asset,
                                       std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                                       std::string_view signal_json);
    int photosAuthorization() const;
    std::shared_ptr<platform::photos::Library> photosLibrary() const;
    void requestPhotosPermission(platform::channel::Responder result);
    void startPhotosScan(const std::string& job, std::optional<std::vector<std::string>> assets, bool hashOriginals,
                         platform::channel::Responder result);
    void startPhotoDeletion(const std::string& job, std::vector<std::string> assets, std::vector<std::string> reviewed,
                            std::vector<std::string> keeps, platform::channel::Responder result);
    ov_apple::Result<nlohmann::json> folderPhotoRecord(const std::string& asset, const std::string& path,
                                                       const platform::channel::Map& identity) const;
    ov_apple::Result<> analyzeFolderPhotos(const std::string& job, const platform::channel::List& files);
    void startFolderPhotos(const std::string& job, const platform::channel::List& files,
                           platform::channel::Responder result);
    ov_apple::Result<> sinkBeginResources(const std::string& job, const std::string& asset, std::string_view manifest);

    platform::channel::MainQueue& main_queue_;
    Environment environment_;

    std::shared_ptr<PausableAdapter> libraryAdapter;
    std::unordered_map<std::string, std::int64_t> manifests;
    // The plugin's background work, one task at a time.
    std::unique_ptr<platform::channel::SerialQueue> queue;
    std::set<std::string> cancelled;
    std::optional<std::string> activeJob;
    std::shared_ptr<CancellableRequest> activeVision;
    std::unordered_map<std::string, std::string> previewPaths;
    std::set<std::string> cachedAssets;
    mutable std::mutex lock;
    std::vector<platform::system::Subscription> notifications;
    platform::system::Subscription pressure;
};

}  // namespace orvane_engine
