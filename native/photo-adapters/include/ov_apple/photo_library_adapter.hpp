#pragma once
// Reads the Photos library for one engine photo job at a time and pushes
// everything through its sink: every image asset's metadata first, then per
// asset the signals of a 768-pixel thumbnail with its pixels, the original
// resources when asked, and the metadata again with the outcome. Thermal
// pressure, sleep, memory pressure, lost access and library changes stop a
// running scan at its next checkpoint. The adapter's lock is never held while
// the sink is called, so a sink may call back into `pause`.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov_apple/error.hpp"
#include "ov_apple/normalized_image.hpp"
#include "ov_apple/photo_metadata.hpp"
#include "ov_apple/push_sink.hpp"
#include "platform/photos/library.hpp"
#include "platform/system/system.hpp"

namespace platform::channel {
class SerialQueue;
}
namespace platform::vision {
class Request;
class RequestFactory;
}  // namespace platform::vision

namespace ov_apple {

inline constexpr std::string_view kPhotosQueueLabel = "orvane.apple.photos";

class OVPhotoLibraryAdapter : public std::enable_shared_from_this<OVPhotoLibraryAdapter> {
public:
    using Completion = std::function<void(Result<>)>;
    using AlbumMembership = std::map<std::string, std::vector<std::string>>;

    struct Options {
        // The thermal state, sleep, wake and memory pressure observed.
        std::shared_ptr<platform::system::SystemEvents> system;
        // The analysis requests; the Linux ones when none.
        const platform::vision::RequestFactory* requests = nullptr;
    };

    // Registers as change observer of the library and subscribes to the
    // system's observers; destruction undoes both.
    static std::shared_ptr<OVPhotoLibraryAdapter> make(OVApplePushSink sink,
                                                       std::shared_ptr<platform::photos::Library> library);
    static std::shared_ptr<OVPhotoLibraryAdapter> make(OVApplePushSink sink,
                                                       std::shared_ptr<platform::photos::Library> library,
                                                       Options options);
    ~OVPhotoLibraryAdapter();
    OVPhotoLibraryAdapter(const OVPhotoLibraryAdapter&) = delete;
    OVPhotoLibraryAdapter& operator=(const OVPhotoLibraryAdapter&) = delete;

    // The read-write authorization of the process's library: 0 not
    // determined, 1 restricted, 2 denied, 3 authorized, 4 limited.
    static int authorization();
    // The callback gets the resulting status on a library thread.
    static void requestAuthorization(std::function<void(int)> callback);

    // Returns at once. `completed` is called exactly once: on this thread for
    // the refusal while a scan runs, else on the adapter's queue.
    void scan(std::string job, std::optional<std::vector<std::string>> identifiers, bool hashOriginals,
              Completion completed);
    // From the acceptance of a scan until its completion has returned.
    bool isScanning();
    // Records a pause; a running scan fails at its next checkpoint. Any thread.
    void pause(const std::string& reason);
    void photoLibraryDidChange(const platform::photos::Change& change);

    // Longest wait for one thumbnail or one resource-data request, in seconds.
    double requestTimeout() const { return requestTimeout_.load(); }
    void setRequestTimeout(double seconds) { requestTimeout_.store(seconds); }

    // The per-asset steps the scan is made of.
    static Result<OVPhotoMetadata> metadata(const platform::photos::Asset& asset, std::vector<std::string> albums);
    static Result<OVPhotoMetadata> metadata(const platform::photos::Asset& asset, std::vector<std::string> albums,
                                            platform::system::SystemVersion version);
    Result<AlbumMembership> albumMembership();
    Result<OVNormalizedImage> thumbnail(const platform::photos::Asset& asset);
    Result<> revalidate(const platform::photos::Asset& asset, const OVPhotoMetadata& expected);
    Result<> streamResources(const std::string& job, const platform::photos::Asset& asset,
                             const OVPhotoMetadata& expected);
    Result<> checkpoint(std::optional<std::string_view> asset);

    const std::shared_ptr<platform::photos::Library>& library() const { return library_; }

private:
    OVPhotoLibraryAdapter(OVApplePushSink sink, std::shared_ptr<platform::photos::Library> library, Options options);
    void start();
    void worker(const std::string& job, const std::optional<std::vector<std::string>>& identifiers,
                bool hashOriginals, const Completion& completed);
    Result<> run(const std::string& job, const std::optional<std::vector<std::string>>& identifiers,
                 bool hashOriginals);
    Result<> analyzeAsset(const std::string& job, const platform::photos::Asset& asset, OVPhotoMetadata& record);
    void setActiveVisionRequest(std::shared_ptr<platform::vision::Request> request);

    const OVApplePushSink sink_;
    const std::shared_ptr<platform::photos::Library> library_;
    const std::shared_ptr<platform::system::SystemEvents> system_;
    const platform::vision::RequestFactory* requests_;
    std::unique_ptr<platform::channel::SerialQueue> queue_;

    std::mutex lock_;
    std::optional<std::string> pauseReason_;
    bool suspended_ = false;
    bool scanning_ = false;
    std::shared_ptr<platform::vision::Request> activeVisionRequest_;
    std::optional<std::string> job_;
    std::optional<platform::photos::AssetFetch> fetched_;
    std::set<std::string, std::less<>> changed_;

    std::vector<platform::system::Subscription> observers_;
    std::vector<platform::system::Subscription> platformObservers_;
    platform::system::Subscription memoryPressure_;
    std::optional<platform::photos::ObserverId> changeObserver_;
    // Read on the worker while any thread may set it.
    std::atomic<double> requestTimeout_{30.0};
};

}  // namespace ov_apple
