/*
 * Runs photo scans on a serial queue, one at a time, and pushes their results into a sink. scan
 * claims the adapter and posts worker, which calls run: a first pass sends plain metadata for the
 * images, a second analyses a thumbnail, optionally streams the original resources and sends the
 * metadata again. Callbacks for library changes, heat, sleep and memory pressure arrive outside
 * that path and write shared state under lock_ or go through pause. The scan notices them at its
 * next checkpoint, which is why long waits are cut into slices.
 */
#include "ov_apple/photo_library_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "ov_apple/vision_analyzer.hpp"
#include "platform/channel/serial_queue.hpp"
#include "platform/vision/faces.hpp"
#include "platform/vision/requests.hpp"

namespace ov_apple {
namespace {

namespace pp = platform::photos;
namespace ps = platform::system;
using Clock = std::chrono::steady_clock;

// Platform requests are waited for in slices, with a checkpoint after each.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr int kThumbnailSide = 768;

Failure adapter_failure(OVAppleError error) { return Failure(std::move(error)); }

Failure encoding_failure(const EncodingError& error) {
    return Failure(PlatformError{"OrvaneApple.OVAppleEncoding", 1, error.message});
}

PlatformError platform_error(const pp::LibraryError& error) {
    return {std::string(pp::kErrorDomain), error.code, error.message};
}

bool serious(ps::ThermalState state) {
    return state == ps::ThermalState::serious || state == ps::ThermalState::critical;
}

bool has_access(int status) { return status == pp::kAuthorized || status == pp::kLimited; }

// A counting semaphore, as the platform callbacks signal it.
class Semaphore {
public:
    // The count is raised under the mutex, so a signal sent before the wait starts is kept and the
    // next wait_for returns at once.
    void signal() {
        {
            std::lock_guard guard(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }
    // Returns false when the slice passes without a signal. A successful wait takes one count, so
    // one signal ends one wait.
    bool wait_for(std::chrono::milliseconds slice) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, slice, [&] { return count_ > 0; })) return false;
        --count_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// The parts of an asset that decide whether it counts as changed; metadata fills it and
// signature_json turns it into text.
struct Signature {
    std::string id;
    std::optional<double> modification;
    std::int64_t width = 0, height = 0;
    bool favorite = false;
    std::vector<OVPhotoResource> resources;
    std::vector<std::string> albums;
};

// revalidate compares signatures for equality, so the same asset state must give the same text:
// the key order is fixed, the albums must arrive sorted, and a missing modification date drops its
// key.
std::expected<std::string, EncodingError> signature_json(const Signature& s) {
    auto resources = OVPhotoEncoding::json(s.resources);
    if (!resources) return resources;
    OVJsonObject o;
    o.raw("albums", json_string_list(s.albums));
    o.boolean("favorite", s.favorite);
    o.integer("height", s.height);
    o.text("id", s.id);
    if (s.modification) o.real64("modification", *s.modification);
    o.raw("resources", *std::move(resources));
    o.integer("width", s.width);
    return std::move(o).close();
}

// run uses this to tell a failure of one asset, which it records before going on, from a failure
// that ends the scan.
bool is_unavailable(const Failure& failure) {
    const auto* apple = apple_error(failure);
    return apple && apple->kind() == OVAppleError::Case::unavailable;
}

// Waits for `done` in slices, checking after each; a request still running
// when the wait stops early is cancelled.
template <class Check, class Cancel>
Result<> wait_for_request(Semaphore& done, double timeout_seconds, Check&& check, Cancel&& cancel) {
    // steady_clock keeps the deadline independent of changes to the wall clock. It is tested after
    // each slice, so a timeout of 0.12 s is noticed at the third slice, about 150 ms in.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    for (;;) {
        const bool signalled = done.wait_for(kWaitSlice);
        // The check runs even when the request has finished, so a pause or a changed asset wins
        // over its result. Nothing is left to cancel in that case.
        auto cp = check();
        if (signalled) return cp;
        if (!cp) {
            cancel();
            return cp;
        }
        if (Clock::now() >= deadline) {
            cancel();
            return std::unexpected(adapter_failure(OVAppleError::timeout()));
        }
    }
}

}  // namespace

std::shared_ptr<OVPhotoLibraryAdapter> OVPhotoLibraryAdapter::make(OVApplePushSink sink,
                                                                   std::shared_ptr<pp::Library> library) {
    return make(std::move(sink), std::move(library), {});
}

std::shared_ptr<OVPhotoLibraryAdapter> OVPhotoLibraryAdapter::make(OVApplePushSink sink,
                                                                   std::shared_ptr<pp::Library> library,
                                                                   Options options) {
    // A shared_ptr must own the object before start runs: inside the constructor weak_from_this
    // would give an empty pointer, and the observers would never reach the adapter.
    std::shared_ptr<OVPhotoLibraryAdapter> adapter(
        new OVPhotoLibraryAdapter(std::move(sink), std::move(library), std::move(options)));
    adapter->start();
    return adapter;
}

// An absent library, system or request factory falls back to the shared platform one. requests_ is
// a plain pointer, so a factory passed in the options must outlive the adapter.
OVPhotoLibraryAdapter::OVPhotoLibraryAdapter(OVApplePushSink sink, std::shared_ptr<pp::Library> library,
                                             Options options)
    : sink_(std::move(sink)),
      library_(library ? std::move(library) : pp::shared_library()),
      system_(options.system ? std::move(options.system) : ps::shared_system()),
      requests_(options.requests ? options.requests : &platform::vision::linux_requests()),
      queue_(std::make_unique<platform::channel::SerialQueue>(std::string(kPhotosQueueLabel))) {}

void OVPhotoLibraryAdapter::start() {
    // Observers hold a weak pointer, so registration does not keep the adapter alive; a callback
    // that arrives after its end finds nothing to lock and does nothing.
    std::weak_ptr<OVPhotoLibraryAdapter> weak = weak_from_this();
    changeObserver_ = library_->add_change_observer([weak](const pp::Change& change) {
        if (auto self = weak.lock()) self->photoLibraryDidChange(change);
    });
    observers_.push_back(system_->on_thermal_change([weak] {
        auto self = weak.lock();
        if (self && serious(self->system_->thermal_state())) self->pause("thermal_pressure");
    }));
    platformObservers_.push_back(system_->on_will_sleep([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            // This flag outlasts the pause reason: scan clears the reason but not the flag, so a
            // scan started before the wake still stops at its first checkpoint, with
            // background_or_sleep.
            self->suspended_ = true;
        }
        self->pause("system_sleep");
    }));
    platformObservers_.push_back(system_->on_did_wake([weak] {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            self->suspended_ = false;
        }
    }));
    memoryPressure_ = system_->on_memory_pressure([weak](ps::MemoryPressure) {
        if (auto self = weak.lock()) self->pause("memory_pressure");
    });
}

OVPhotoLibraryAdapter::~OVPhotoLibraryAdapter() {
    if (changeObserver_) library_->remove_change_observer(*changeObserver_);
    observers_.clear();
    platformObservers_.clear();
    memoryPressure_.reset();
}

// Asks the shared library and not library_, so a library passed to make has no effect on the
// answer.
int OVPhotoLibraryAdapter::authorization() { return pp::shared_library()->authorization_status(); }

void OVPhotoLibraryAdapter::requestAuthorization(std::function<void(int)> callback) {
    pp::shared_library()->request_authorization(std::move(callback));
}

void OVPhotoLibraryAdapter::setActiveVisionRequest(std::shared_ptr<platform::vision::Request> request) {
    std::lock_guard guard(lock_);
    activeVisionRequest_ = std::move(request);
}

void OVPhotoLibraryAdapter::pause(const std::string& reason) {
    std::optional<std::string> job;
    std::shared_ptr<platform::vision::Request> vision;
    {
        // Copies are taken under the lock and used after its release: cancel and the sink run code
        // outside this class, and holding lock_ there could deadlock if that code came back into
        // the adapter.
        std::lock_guard guard(lock_);
        // The reason stays set until the next scan, so later checkpoints of this scan keep
        // failing; a later pause replaces the text.
        pauseReason_ = reason;
        job = job_;
        vision = activeVisionRequest_;
    }
    // The handle is shared, so the request is alive even if it just finished.
    if (vision) vision->cancel();
    if (job) sink_.pause(*job, reason);
}

// The order decides which failure is reported when several apply: pause reason, sleep, lost
// access, changed asset, heat. Without an asset the changed set is not consulted, so work on the
// whole library is not stopped by an edit to one photo.
Result<> OVPhotoLibraryAdapter::checkpoint(std::optional<std::string_view> asset) {
    std::optional<std::string> reason;
    bool suspended = false;
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        reason = pauseReason_;
        suspended = suspended_;
        if (asset) changed = changed_.contains(*asset);
    }
    if (reason) return std::unexpected(adapter_failure(OVAppleError::paused(*reason)));
    if (suspended) return std::unexpected(adapter_failure(OVAppleError::paused("background_or_sleep")));
    if (!has_access(library_->authorization_status()))
        return std::unexpected(adapter_failure(OVAppleError::unavailable("photos_access_revoked")));
    if (changed) return std::unexpected(adapter_failure(OVAppleError::changedAsset()));
    // The observer reports changes of the thermal state; reading it here also catches heat that
    // was there before the adapter began to listen. pause takes lock_ itself, which is free again
    // by now.
    if (serious(system_->thermal_state())) {
        pause("thermal_pressure");
        return std::unexpected(adapter_failure(OVAppleError::paused("thermal_pressure")));
    }
    return {};
}

void OVPhotoLibraryAdapter::photoLibraryDidChange(const pp::Change& change) {
    std::optional<pp::AssetFetch> fetched;
    {
        std::lock_guard guard(lock_);
        // Until a scan has fetched something there is no set to compare the change with, so the
        // sink is told to invalidate in full.
        fetched = fetched_;
    }
    if (!fetched) {
        sink_.invalidate({}, true);
        return;
    }
    auto details = change.details_for(*fetched);
    if (!details) {
        sink_.invalidate({}, true);
        pause("photo_library_changed");
        return;
    }
    std::vector<std::string> ids = details->changed;
    ids.insert(ids.end(), details->removed.begin(), details->removed.end());
    ids.insert(ids.end(), details->inserted.begin(), details->inserted.end());
    {
        // The ids enter changed_ before the sink hears of them, so checkpoints for these assets
        // already fail while the sink handles the change. fetched_ moves on to the new result so
        // that the next change is compared with the current state.
        std::lock_guard guard(lock_);
        changed_.insert(ids.begin(), ids.end());
        fetched_ = details->after;
    }
    // An incremental change does not pause the scan; the scan fails with changedAsset if it still
    // has to work on one of the ids. Without incremental details the whole job is paused.
    const bool full = !details->has_incremental_changes;
    sink_.invalidate(ids, full);
    if (full) pause("photo_library_changed");
}

Result<OVPhotoMetadata> OVPhotoLibraryAdapter::metadata(const pp::Asset& asset, std::vector<std::string> albums) {
    // revalidate comes through here. The version affects visionRevision but not the signature, so
    // it has no influence on that comparison.
    return metadata(asset, std::move(albums), ps::shared_system()->version());
}

Result<OVPhotoMetadata> OVPhotoLibraryAdapter::metadata(const pp::Asset& asset, std::vector<std::string> albums,
                                                        ps::SystemVersion version) {
    OVPhotoMetadata m;
    for (std::size_t i = 0; i < asset.resources.size(); ++i) {
        const auto& r = asset.resources[i];
        m.resources.push_back({std::int64_t(i), r.type, r.uniform_type_identifier, r.original_filename});
    }
    // Sorted first, so the order in which the library lists albums does not alter the signature.
    // The list is copied into the signature here and moved out further down, so these steps must
    // keep their order.
    std::sort(albums.begin(), albums.end());
    Signature signature{asset.local_identifier, asset.modification_date, asset.pixel_width, asset.pixel_height,
                        asset.favorite,         m.resources,             albums};
    auto encoded = signature_json(signature);
    if (!encoded) return std::unexpected(encoding_failure(encoded.error()));
    m.modificationSignature = base64(std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
    m.assetIdentifier = asset.local_identifier;
    m.mediaType = asset.media_type;
    m.pixelWidth = asset.pixel_width;
    m.pixelHeight = asset.pixel_height;
    m.creationTime = asset.creation_date;
    m.modificationTime = asset.modification_date;
    m.favorite = asset.favorite;
    // The subtypes are bit flags: a value of 12 holds both 4 and 8 and sets screenshot and
    // livePhoto together.
    m.screenshot = (asset.media_subtypes & 4u) != 0;
    m.livePhoto = (asset.media_subtypes & 8u) != 0;
    m.burstIdentifier = asset.burst_identifier;
    m.edited = std::any_of(m.resources.begin(), m.resources.end(),
                           [](const OVPhotoResource& r) { return r.type == pp::kResourceAdjustmentData; });
    m.albumIdentifiers = std::move(albums);
    m.shared = (asset.source_type & 2u) != 0;
    // Same threshold as the feature print revision set in OVVisionAnalyzer::analyze: version 14
    // gives 2 and version 13 gives 1. Change both together.
    m.visionRevision = version.major >= 14 ? 2 : 1;
    return m;
}

// Inverts the album lists into a map from asset to albums: an asset in albums A and B ends with
// both ids, and one in no album has no entry. The checkpoint per album lets a pause end a long
// lookup.
Result<OVPhotoLibraryAdapter::AlbumMembership> OVPhotoLibraryAdapter::albumMembership() {
    AlbumMembership map;
    for (const auto& album : library_->fetch_albums()) {
        if (auto cp = checkpoint(std::nullopt); !cp) return std::unexpected(cp.error());
        auto members = library_->fetch_assets_in(album.local_identifier);
        for (std::size_t i = 0; i < members.count(); ++i)
            map[members.at(i).local_identifier].push_back(album.local_identifier);
    }
    return map;
}

Result<OVNormalizedImage> OVPhotoLibraryAdapter::thumbnail(const pp::Asset& asset) {
    struct State {
        std::mutex mutex;
        std::optional<platform::vision::Image> image;
        std::optional<pp::LibraryError> error;
        Semaphore done;
    };
    // Shared with the callback, which may still run after a timeout or a pause has made this
    // method return; it then writes into a state that nobody reads.
    auto state = std::make_shared<State>();
    pp::ImageOptions options;
    // Without network access, a photo that is not on the device is reported as unavailable instead
    // of being downloaded.
    options.network_access_allowed = false;
    options.delivery_mode = 1;
    options.version = 0;
    options.resize_mode = 2;
    const auto id = library_->request_image(asset, kThumbnailSide, kThumbnailSide, options,
                                            [state](std::optional<platform::vision::Image> image,
                                                    const pp::ImageInfo& info) {
        // A degraded image is a preliminary version, so it neither stores a result nor ends the
        // wait.
        if (info.degraded) return;
        {
            std::lock_guard guard(state->mutex);
            state->image = std::move(image);
            state->error = info.error;
        }
        state->done.signal();
    });
    if (auto waited = wait_for_request(
            state->done, requestTimeout(), [&] { return checkpoint(asset.local_identifier); },
            [&] { library_->cancel_image_request(id); });
        !waited)
        return std::unexpected(waited.error());
    std::optional<platform::vision::Image> image;
    std::optional<pp::LibraryError> error;
    {
        std::lock_guard guard(state->mutex);
        image = std::move(state->image);
        error = state->error;
    }
    // An image wins over an error delivered with it; with neither, the reason is
    // thumbnail_not_local.
    if (image) return OVNormalizedImage::normalize(*image, 1, kThumbnailSide);
    if (error) return std::unexpected(adapter_failure(OVAppleError::unavailable(platform_error(*error).description())));
    return std::unexpected(adapter_failure(OVAppleError::unavailable("thumbnail_not_local")));
}

// Fetches the asset anew and compares signatures to detect edits made while it was being
// processed. If pixel_width went from 4000 to 3000, the signatures differ, the sink is told to
// invalidate this id and changedAsset is returned. The albums come from expected, so a move
// between albums does not show here.
Result<> OVPhotoLibraryAdapter::revalidate(const pp::Asset& asset, const OVPhotoMetadata& expected) {
    if (auto cp = checkpoint(asset.local_identifier); !cp) return cp;
    auto fresh = library_->fetch_assets(std::vector<std::string>{asset.local_identifier});
    if (fresh.count() == 0) return std::unexpected(adapter_failure(OVAppleError::changedAsset()));
    auto now = metadata(fresh.at(0), expected.albumIdentifiers);
    if (!now) return std::unexpected(now.error());
    if (now->modificationSignature == expected.modificationSignature) return {};
    sink_.invalidate({asset.local_identifier}, false);
    return std::unexpected(adapter_failure(OVAppleError::changedAsset()));
}

Result<> OVPhotoLibraryAdapter::streamResources(const std::string& job, const pp::Asset& asset,
                                                const OVPhotoMetadata& expected) {
    const std::string& id = asset.local_identifier;
    const auto list = library_->resources_of(id);
    // Returned before beginResources, so the sink has nothing to close. After a successful begin,
    // each exit goes through abort or the final finishResources, which ends what was begun.
    if (list.empty()) return std::unexpected(adapter_failure(OVAppleError::unavailable("no_resources")));
    auto manifest = OVPhotoEncoding::json(expected.resources);
    if (!manifest) return std::unexpected(encoding_failure(manifest.error()));
    if (auto begun = sink_.beginResources(job, id, *manifest); !begun) return begun;

    // What the platform's callbacks share with this wait.
    struct Request {
        std::mutex mutex;  // the per-request lock: always taken before the adapter's
        std::optional<Failure> error;
        bool accepting = true;
        Semaphore done;
    };
    std::shared_ptr<Request> current;
    // The flag is cleared under the request's mutex, so a block being pushed finishes first and
    // later blocks are ignored. The sink is told of the failure after that; otherwise a chunk
    // could arrive after the end.
    auto abort = [&](Failure error) -> Result<> {
        if (current) {
            std::lock_guard guard(current->mutex);
            current->accepting = false;
        }
        (void)sink_.finishResources(job, id, false);
        return std::unexpected(std::move(error));
    };

    std::weak_ptr<OVPhotoLibraryAdapter> weak = weak_from_this();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto cp = checkpoint(id); !cp) return abort(cp.error());
        auto request = std::make_shared<Request>();
        current = request;
        const auto index = std::int64_t(i);
        const auto rid = library_->request_data(
            list[i],
            [request, weak, job, id, index](std::span<const std::uint8_t> block) {
                auto self = weak.lock();
                std::lock_guard guard(request->mutex);
                if (!self || !request->accepting || request->error) return;
                if (auto cp = self->checkpoint(id); !cp) {
                    request->error = cp.error();
                    return;
                }
                // Splits a block so that no chunk exceeds the maximum: if that were 4, a block of
                // 10 bytes would go out as 4, 4 and 2. An empty block sends nothing.
                for (std::size_t at = 0; at < block.size(); at += kMaximumResourceChunk) {
                    auto slice = block.subspan(at, std::min(kMaximumResourceChunk, block.size() - at));
                    if (auto pushed = self->sink_.resourceChunk(job, id, index, slice); !pushed) {
                        request->error = pushed.error();
                        return;
                    }
                }
            },
            [request](std::optional<pp::LibraryError> error) {
                {
                    std::lock_guard guard(request->mutex);
                    // The first failure is kept: a library error does not replace one already
                    // recorded by the block callback.
                    if (error && !request->error) request->error = Failure(platform_error(*error));
                    // Nothing after the completion belongs to the resource.
                    request->accepting = false;
                }
                request->done.signal();
            });
        if (auto waited = wait_for_request(
                request->done, requestTimeout(), [&] { return checkpoint(id); },
                [&] { library_->cancel_data_request(rid); });
            !waited)
            return abort(waited.error());
        std::optional<Failure> stored;
        {
            std::lock_guard guard(request->mutex);
            stored = std::move(request->error);
            request->error.reset();
            request->accepting = false;
        }
        // Stored failures, whether from the library or the sink, become unavailable, so run marks
        // this asset and goes on. A lasting pause does not get this far, because the wait's own
        // checkpoint has already returned it.
        if (stored) return abort(adapter_failure(OVAppleError::unavailable(description(*stored))));
        if (auto ended = sink_.endResource(job, id, index); !ended) return abort(ended.error());
    }
    // Checked after the last byte and before success is reported, so the resources of a photo
    // edited during streaming are closed as failed.
    if (auto again = revalidate(asset, expected); !again) return abort(again.error());
    if (auto finished = sink_.finishResources(job, id, true); !finished) return abort(finished.error());
    return {};
}

void OVPhotoLibraryAdapter::scan(std::string job, std::optional<std::vector<std::string>> identifiers,
                                 bool hashOriginals, Completion completed) {
    {
        // Test and claim happen under one lock, so two callers cannot both start. It is released
        // before a refusal is delivered, since the completion may call back into the adapter.
        std::unique_lock guard(lock_);
        if (scanning_) {
            guard.unlock();
            completed(std::unexpected(adapter_failure(OVAppleError::unavailable("scan_already_running"))));
            return;
        }
        scanning_ = true;
        job_ = job;
        pauseReason_.reset();
        changed_.clear();
    }
    // The task owns a shared_ptr, which keeps the adapter alive until the scan has finished, even
    // if the caller lets go of it.
    queue_->post([self = shared_from_this(), job = std::move(job), identifiers = std::move(identifiers), hashOriginals,
                  completed = std::move(completed)] { self->worker(job, identifiers, hashOriginals, completed); });
}

bool OVPhotoLibraryAdapter::isScanning() {
    std::lock_guard guard(lock_);
    return scanning_;
}

void OVPhotoLibraryAdapter::worker(const std::string& job, const std::optional<std::vector<std::string>>& identifiers,
                                   bool hashOriginals, const Completion& completed) {
    auto outcome = run(job, identifiers, hashOriginals);
    // The completion runs while scanning_ is still set, so calling scan from inside it is refused
    // with scan_already_running.
    completed(std::move(outcome));
    std::lock_guard guard(lock_);
    job_.reset();
    scanning_ = false;
}

Result<> OVPhotoLibraryAdapter::analyzeAsset(const std::string& job, const pp::Asset& asset, OVPhotoMetadata& record) {
    const std::string& id = asset.local_identifier;
    auto image = thumbnail(asset);
    if (!image) return std::unexpected(image.error());
    auto signals = OVVisionAnalyzer::analyze(
        image->image(), [&] { return checkpoint(id); },
        [this](std::shared_ptr<platform::vision::Request> request) { setActiveVisionRequest(std::move(request)); },
        *requests_, system_->version());
    setActiveVisionRequest(nullptr);
    if (!signals) return std::unexpected(signals.error());
    // Checking before the push keeps signals of an outdated photo from the sink. The checkpoint
    // inside also catches a pause that came during the last vision request, after which analyze
    // makes no check of its own.
    if (auto same = revalidate(asset, record); !same) return same;
    auto json = OVAppleEncoding::json(*signals);
    if (!json) return std::unexpected(encoding_failure(json.error()));
    if (auto pushed = sink_.observation(job, id, image->rgba(), image->width(), image->height(), *json); !pushed)
        return pushed;
    record.thumbnailAvailability = std::string(kAvailable);
    return {};
}

Result<> OVPhotoLibraryAdapter::run(const std::string& job, const std::optional<std::vector<std::string>>& identifiers,
                                    bool hashOriginals) {
    if (auto cp = checkpoint(std::nullopt); !cp) return cp;
    auto assets = identifiers ? library_->fetch_assets(*identifiers) : library_->fetch_assets(pp::kMediaImage);
    {
        std::lock_guard guard(lock_);
        // From here on library changes are compared with this set; storing it before the album
        // lookup means that edits during the lookup are tracked too.
        fetched_ = assets;
    }
    auto albums = albumMembership();
    if (!albums) return std::unexpected(albums.error());
    const auto version = system_->version();
    auto albums_of = [&](const std::string& id) {
        auto it = albums->find(id);
        return it == albums->end() ? std::vector<std::string>{} : it->second;
    };

    for (std::size_t i = 0; i < assets.count(); ++i) {
        if (auto cp = checkpoint(std::nullopt); !cp) return cp;
        const auto& asset = assets.at(i);
        if (asset.media_type != pp::kMediaImage) continue;
        auto m = metadata(asset, albums_of(asset.local_identifier), version);
        if (!m) return std::unexpected(m.error());
        auto json = OVPhotoEncoding::json(*m);
        if (!json) return std::unexpected(encoding_failure(json.error()));
        if (auto pushed = sink_.metadata(job, asset.local_identifier, *json); !pushed) return pushed;
    }

    // loaded once for the analysis pass, freed when the scan ends
    const platform::vision::FaceModelHold models;
    for (std::size_t i = 0; i < assets.count(); ++i) {
        const auto& asset = assets.at(i);
        if (asset.media_type != pp::kMediaImage) continue;
        const std::string& id = asset.local_identifier;
        auto built = metadata(asset, albums_of(id), version);
        if (!built) return std::unexpected(built.error());
        OVPhotoMetadata& m = *built;
        if (auto cp = checkpoint(id); !cp) return cp;

        if (!sink_.shouldAnalyze(job, id)) {
            m.thumbnailAvailability = std::string(kCachedAnalysis);
        } else if (auto analysed = analyzeAsset(job, asset, m); !analysed) {
            // Unavailable photos are recorded and the loop goes on; other failures end the scan.
            // is_unavailable has already made sure that apple_error is not null.
            if (!is_unavailable(analysed.error())) return analysed;
            m.thumbnailAvailability = std::string(kUnavailable);
            m.unavailableReason = apple_error(analysed.error())->reason();
        }

        if (hashOriginals) {
            // Runs even when the analysis was cached or unavailable. If both steps are
            // unavailable, the reason from streaming replaces the one from the analysis.
            if (auto streamed = streamResources(job, asset, m); streamed) {
                m.localAvailability = std::string(kLocalComplete);
            } else {
                if (!is_unavailable(streamed.error())) return streamed;
                m.localAvailability = std::string(kUnavailable);
                m.unavailableReason = apple_error(streamed.error())->reason();
            }
        }

        auto json = OVPhotoEncoding::json(m);
        if (!json) return std::unexpected(encoding_failure(json.error()));
        if (auto pushed = sink_.metadata(job, id, *json); !pushed) return pushed;
    }
    return {};
}

}  // namespace ov_apple
