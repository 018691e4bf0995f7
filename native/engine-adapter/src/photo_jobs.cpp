// Photo jobs of the plugin: the Photos permission words, and the folder photo
// scan, file by file on the plugin's queue into the engine's photo job.

#include <nlohmann/json.hpp>

#include "engine_adapter/planned_moves.hpp"
#include "engine_adapter/plugin.hpp"
#include "engine_adapter/shim.h"
#include "ov_apple/encoding.hpp"
#include "ov_apple/folder_photo_adapter.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/photos/library.hpp"
#include "platform/system/memory.hpp"
#include "platform/vision/faces.hpp"
#include "platform/vision/requests.hpp"

namespace orvane_engine {

namespace {

namespace pc = platform::channel;
using nlohmann::json;
using ov_apple::Failure;
using ov_apple::OVAppleError;

// The Vision request in flight, held so that a pause on another thread
// reaches a live request even as the analysis lets it go.
class VisionInFlight final : public CancellableRequest {
public:
    explicit VisionInFlight(std::shared_ptr<platform::vision::Request> request) : request_(std::move(request)) {}
    void cancel() override { request_->cancel(); }

private:
    std::shared_ptr<platform::vision::Request> request_;
};

std::unexpected<Failure> json_write_failure(const std::string& why) {
    return std::unexpected(Failure(ov_apple::PlatformError{"NSCocoaErrorDomain", 3851, why}));
}

}  // namespace

std::string OrvaneEnginePlugin::permissionWord(int status) {
    switch (status) {
    case 0: return "notDetermined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "authorized";
    case 4: return "limited";
    default: return "unknown";
    }
}

int OrvaneEnginePlugin::photosAuthorization() const {
    // A callback in the environment takes precedence, and the library is asked only without one.
    return environment_.photos_authorization ? environment_.photos_authorization()
                                             : photosLibrary()->authorization_status();
}

// Builds the metadata record of one file, which is pushed to the engine and also handed to the
// analysis. It fails if the identity cannot be written as JSON.
ov_apple::Result<json> OrvaneEnginePlugin::folderPhotoRecord(const std::string& asset, const std::string& path,
                                                             const pc::Map& identity) const {
    auto identity_json = pc::to_json(pc::Value(identity));
    if (!identity_json) return json_write_failure(identity_json.error());
    // The signature is the base64 of the identity's sorted JSON. With the keys in a fixed order,
    // an equal identity gives an equal signature, and a changed field gives another.
    auto signature = ov_apple::sorted_json(*identity_json);
    if (!signature) return std::unexpected(signature.error());
    // Without a system source the major version counts as 14, which gives visionRevision 2 below;
    // a major of 13 gives 1.
    const int major = environment_.system ? environment_.system->version().major : 14;
    return json{{"assetIdentifier", asset},
                {"assetId", asset},
                {"modificationSignature", ov_apple::base64(std::vector<std::uint8_t>(signature->begin(), signature->end()))},
                {"favorite", false},
                {"source", "folder"},
                {"path", path},
                {"identity", *std::move(identity_json)},
                {"bundleComplete", false},
                {"localAvailability", "verified_local_file"},
                {"preprocessingVersion", 1},
                {"visionRevision", major >= 14 ? 2 : 1}};
}

// Works through the files in order and returns at the first failure, leaving the rest unread.
// Every element of `files` must be a map.
ov_apple::Result<> OrvaneEnginePlugin::analyzeFolderPhotos(const std::string& job, const pc::List& files) {
    // loaded once for the scan, freed when it ends
    const platform::vision::FaceModelHold models;
    const ov_apple::OVApplePushSink pushes = sink();
    const auto checkpoint = [this, &job] { return this->checkpoint(job); };
    // The analysis calls this as its request changes: a request is wrapped so that it can be
    // cancelled from outside, and a null one clears the job's active request.
    const auto current_request = [this, &job](std::shared_ptr<platform::vision::Request> request) {
        set_active_vision(job, request ? std::make_shared<VisionInFlight>(std::move(request)) : nullptr);
    };
    const platform::vision::RequestFactory& requests =
        environment_.vision_requests ? *environment_.vision_requests : platform::vision::linux_requests();
    const auto version = environment_.system ? environment_.system->version() : platform::system::SystemVersion{};

    for (const pc::Value& file : files) {
        // Asked before each file, and also passed to the analysis, so a stop need not wait for the
        // end of the scan.
        if (auto passed = checkpoint(); !passed) return passed;
        const pc::Map& entry = *file.get_map();
        const pc::Value* path_value = entry.find("path");
        const pc::Value* identity_value = entry.find("identity");
        const std::string* path = path_value ? path_value->get_string() : nullptr;
        const pc::Map* identity = identity_value ? identity_value->get_map() : nullptr;
        if (!path || !identity) return std::unexpected(Failure(OVAppleError::unavailable("missing_scanned_identity")));
        const pc::Value* id_value = entry.find("id");
        const std::string* id = id_value ? id_value->get_string() : nullptr;
        // A file without a text id is known to the engine by its path.
        const std::string asset = id ? *id : *path;

        // The identity is parsed and the record built before anything is pushed, so a file with a
        // malformed identity leaves no metadata in the engine.
        auto expected = fileIdentity(*identity);
        if (!expected) return std::unexpected(expected.error());
        auto record = folderPhotoRecord(asset, *path, *identity);
        if (!record) return std::unexpected(record.error());
        auto text = ov_apple::sorted_json(*record);
        if (!text) return std::unexpected(text.error());
        // The metadata goes first, so the engine knows the asset before the analysis pushes
        // anything under the same name.
        if (auto pushed = pushes.metadata(job, asset, *text); !pushed) return pushed;

        const pc::Value* digest_value = entry.find("fullDigest");
        const std::string* digest = digest_value ? digest_value->get_string() : nullptr;
        // The expected identity goes along with the path, and the digest only where the scan
        // supplied one as text.
        auto analysed = ov_apple::OVFolderPhotoAdapter::analyze(
            job, asset, ov_apple::file_url(*path), *expected, pushes, checkpoint, current_request, *record,
            digest ? std::optional<std::string>(*digest) : std::nullopt, requests, version);
        if (!analysed) return analysed;
    }
    // Reached only when every file went through, so a failed scan is not marked as finished. An
    // empty list comes straight here and finishes the job.
    return status(data(job, ovp_finish_observations));
}

// Reserves the slot and begins the engine's job on the calling thread, then leaves the analysis to
// the queue. Each path that took the slot releases it before answering.
void OrvaneEnginePlugin::startFolderPhotos(const std::string& job, const pc::List& files, pc::Responder result) {
    if (auto reserved = reserve(job); !reserved) return fail(std::move(result), reserved.error());
    if (auto begun = status(data(job, ovp_begin_photo_job)); !begun) {
        // The queued task that would free the slot is not posted on this path, so it is freed
        // here.
        release(job);
        return fail(std::move(result), begun.error());
    }
    // The task holds a shared reference, which keeps the plugin alive until the scan has ended and
    // the reply is handed over. Job and files are copied, as the caller's may be gone by then.
    queue->post([self = shared_from_this(), job, files, result = std::move(result)]() mutable {
        const auto outcome = self->analyzeFolderPhotos(job, files);
        // The result of the pause is dropped on purpose, so the caller gets the error that ended
        // the analysis and not one from reporting it.
        if (!outcome) (void)submitPause(job, "folder_analysis_failed");
        // Freed before the reply goes out, so the caller's next job finds the slot open.
        self->release(job);
        // what the analysis freed (models, pictures) goes back to the system
        platform::system::return_free_memory();
        if (outcome) self->finish(std::move(result), pc::Reply::success(pc::Map{{"completed", true}}));
        else self->fail(std::move(result), outcome.error());
    });
}

}  // namespace orvane_engine
