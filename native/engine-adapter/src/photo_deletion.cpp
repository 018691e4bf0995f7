// Deleting reviewed Photos assets: inside one change block of the library the
// reviewed assets are read afresh, the engine validates the selection against
// those proofs, and the selected assets go to Recently Deleted in one request;
// the completion reports the outcome to the engine and answers the caller.

#include <nlohmann/json.hpp>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/shim.h"
#include "ov_apple/photo_library_adapter.hpp"

namespace orvane_engine {

namespace {

namespace pc = platform::channel;
namespace pp = platform::photos;
using nlohmann::json;
using ov_apple::Failure;
using ov_apple::OVAppleError;
using pc::Value;

// Written by the change block, read by the completion that runs after it.
struct DeletionSlot {
    // Set when the block stops before asking for the deletion; the completion then reports this as
    // the outcome.
    std::optional<Failure> error;
    // Only this call's approval may be finished by its status; an earlier
    // pending receipt is not this call's to close.
    bool approved = false;
};

Failure library_failure(const pp::LibraryError& error) {
    return ov_apple::PlatformError{std::string(pp::kErrorDomain), error.code, error.message};
}

std::unexpected<Failure> unwritable_json() {
    return std::unexpected(Failure(ov_apple::PlatformError{"NSCocoaErrorDomain", 3851,
                                                           "The data couldn't be written because it isn't valid UTF-8."}));
}

ov_apple::Result<std::string> dump(const json& value) {
    // The strict handler throws on invalid UTF-8 instead of replacing bytes, so an altered id
    // cannot reach the engine.
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return unwritable_json();
    }
}

}  // namespace

// Gives one proof per distinct id, read from the library at the time of the call. Any metadata
// failure fails the whole set, so the engine is not asked to judge a partial one.
ov_apple::Result<json> OrvaneEnginePlugin::photoProofs(const std::vector<std::string>& ids) const {
    const int authorization = photosAuthorization();
    // 3 and 4 are the values permissionWord calls "authorized" and "limited"; with any other,
    // nothing is fetched.
    if (authorization != 3 && authorization != 4)
        return std::unexpected(Failure(OVAppleError::unavailable("photos_access_revoked")));
    const auto library = photosLibrary();
    const pp::AssetFetch fetched = library->fetch_assets(ids);
    const auto version = environment_.system ? environment_.system->version() : platform::system::SystemVersion{};
    json proofs = json::object();
    for (std::size_t i = 0; i < fetched.count(); ++i) {
        const pp::Asset& asset = fetched.at(i);
        std::vector<std::string> albums;
        for (const auto& album : library->fetch_albums_containing(asset.local_identifier))
            albums.push_back(album.local_identifier);
        auto metadata = ov_apple::OVPhotoLibraryAdapter::metadata(asset, std::move(albums), version);
        if (!metadata) return std::unexpected(metadata.error());
        // manualKeep is false in every proof made here; the ids to keep reach the engine
        // separately, as the last argument of the validation.
        proofs[asset.local_identifier] = {{"id", asset.local_identifier},
                                          {"signature", metadata->modificationSignature},
                                          {"accessible", true},
                                          {"favorite", asset.favorite},
                                          {"manualKeep", false}};
    }
    // Ids the library did not return still get a proof, marked not accessible, so the engine sees
    // that they are gone. For ids A, B, B with B missing, the result holds two proofs: A
    // accessible and B not.
    for (const auto& id : ids) {
        if (proofs.contains(id)) continue;
        proofs[id] = {{"id", id}, {"signature", ""}, {"accessible", false}, {"favorite", false}, {"manualKeep", false}};
    }
    return proofs;
}

ov_apple::Result<> OrvaneEnginePlugin::validatePhotoCleanup(const std::string& job,
                                                            const std::vector<std::string>& selected,
                                                            const json& current,
                                                            const std::vector<std::string>& manual) {
    // All three texts are made before the engine is called, so a text that cannot be written ends
    // the validation without a call.
    auto selected_text = dump(json(selected));
    if (!selected_text) return std::unexpected(selected_text.error());
    auto current_text = dump(current);
    if (!current_text) return std::unexpected(current_text.error());
    auto manual_text = dump(json(manual));
    if (!manual_text) return std::unexpected(manual_text.error());
    // Each pair call passes on pointers to two texts, so two are nested to have all four at hand
    // for the single engine call. The outer one carries the job and the selection, the inner one
    // the proofs and the keeps.
    return status(pair(job, *selected_text,
                       [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* s, std::size_t sl) {
                           return pair(*current_text, *manual_text,
                                       [&](const std::uint8_t* c, std::size_t cl, const std::uint8_t* m, std::size_t ml) {
                                           return ovp_validate_photo_cleanup(j, jl, s, sl, c, cl, m, ml);
                                       });
                       }));
}

// Reserves the job's slot and hands the library two callbacks that share `slot`: the block checks
// and requests the deletion, and the completion reports and replies. `assets` are the ids to
// delete, while `reviewed` are the ids that proofs are read for.
void OrvaneEnginePlugin::startPhotoDeletion(const std::string& job, std::vector<std::string> assets,
                                            std::vector<std::string> reviewed, std::vector<std::string> keeps,
                                            pc::Responder result) {
    // A refused reservation is answered at once, with no release, since this call took no slot.
    if (auto reserved = reserve(job); !reserved) return fail(std::move(result), reserved.error());
    const auto slot = std::make_shared<DeletionSlot>();
    const auto library = photosLibrary();
    // The block requests the deletion only when it fetched exactly this many assets, so on success
    // the number asked for can be reported as the number removed.
    const std::size_t removed = assets.size();
    // The callbacks hold the plugin weakly, so a change still waiting in the library does not keep
    // it alive.
    const std::weak_ptr<OrvaneEnginePlugin> weak = weak_from_this();

    auto block = [weak, job, assets, reviewed = std::move(reviewed), keeps = std::move(keeps), slot,
                  library](pp::ChangeRequests& changes) {
        // Each early return leaves `changes` untouched, so nothing is deleted unless every check
        // has passed.
        auto self = weak.lock();
        if (!self) {
            slot->error = OVAppleError::unavailable("engine_adapter_unavailable");
            return;
        }
        auto proofs = self->photoProofs(reviewed);
        if (!proofs) {
            slot->error = proofs.error();
            return;
        }
        if (auto valid = self->validatePhotoCleanup(job, assets, *proofs, keeps); !valid) {
            slot->error = valid.error();
            return;
        }
        // Set before the count check below, because the engine has approved by now: if that check
        // fails, the completion must still report the failure to close the approval.
        slot->approved = true;
        // An asset gone since the review, or an id listed twice, stops the whole deletion.
        const pp::AssetFetch selected = library->fetch_assets(assets);
        if (selected.count() != assets.size()) {
            slot->error = OVAppleError::changedAsset();
            return;
        }
        changes.delete_assets(selected);
    };

    auto completion = [weak, job, slot, removed, result = std::move(result)](
                          bool success, std::optional<pp::LibraryError> library_error) mutable {
        auto self = weak.lock();
        if (!self) return;
        // The block's own error comes before the library's, so the caller hears why the deletion
        // was stopped.
        std::optional<Failure> error = slot->error;
        if (!error && library_error) error = library_failure(*library_error);
        // Success from the library is not enough, as a block that stopped early requested nothing;
        // the engine is told 1 only if no error was recorded either.
        const bool delivered = !error && success;
        const std::string text = error ? ov_apple::localized_description(*error)
                                       : (success ? "recently_deleted" : "photos_deletion_failed");
        bool accepted = false;
        if (slot->approved) {
            // A refusal here does not turn the deletion into a failure. The assets are already
            // gone, so the reply still succeeds but says completed false, journalRecorded false
            // and requiresReconciliation true.
            accepted = pair(job, bounded(text),
                            [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* t, std::size_t tl) {
                                return ovp_submit_photo_delete_status(j, jl, delivered ? 1 : 0, t, tl);
                            }) == 0;
        }
        // Freed before the reply goes out, so the caller's next job finds the slot open.
        self->release(job);
        if (error) return self->fail(std::move(result), *error);
        if (!success) return self->fail(std::move(result), OVAppleError::unavailable("photos_deletion_failed"));
        // The same count fills removed and movedItems. The reclaimed bytes stay null because the
        // assets are only in Recently Deleted and still await permanent deletion.
        const auto count = Value::int64(static_cast<std::int64_t>(removed));
        self->finish(std::move(result), pc::Reply::success(pc::Map{{"completed", accepted},
                                                                   {"removed", count},
                                                                   {"movedItems", count},
                                                                   {"destination", "recentlyDeleted"},
                                                                   {"actualReclaimedBytes", Value()},
                                                                   {"awaitingPermanentDeletion", true},
                                                                   {"journalRecorded", accepted},
                                                                   {"requiresReconciliation", !accepted}}));
    };
    library->perform_changes(std::move(block), std::move(completion));
}

}  // namespace orvane_engine
