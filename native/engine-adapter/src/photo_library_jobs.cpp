// Photos-library scans of the plugin: the adapter made once with the plugin's
// sink, each scan inside the native job slot, and its completion ending the
// engine's observation stream or pausing the job with the failure.

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/shim.h"
#include "ov_apple/photo_library_adapter.hpp"
#include "platform/system/memory.hpp"

namespace orvane_engine {

namespace {

namespace pc = platform::channel;

// The plugin's pauses reach the Photos adapter through this.
class LibraryPause final : public PausableAdapter {
public:
    // Takes a share of the adapter, so a scan's adapter lives as long as this wrapper sits in the
    // plugin or in a pause that has already copied it.
    explicit LibraryPause(std::shared_ptr<ov_apple::OVPhotoLibraryAdapter> adapter) : adapter_(std::move(adapter)) {}
    void pause(const std::string& reason) override { adapter_->pause(reason); }
    // Gives startPhotosScan the concrete adapter back; the plugin itself keeps just the
    // PausableAdapter view.
    const std::shared_ptr<ov_apple::OVPhotoLibraryAdapter>& adapter() const { return adapter_; }

private:
    std::shared_ptr<ov_apple::OVPhotoLibraryAdapter> adapter_;
};

}  // namespace

// Cuts after count user-visible characters, so an accent stays with its letter. The text is opened
// as UTF-8, which makes ICU's boundaries byte offsets that substr can use directly. With count 1,
// an "e" followed by a two-byte combining accent and an "x" gives the first 3 bytes.
std::string OrvaneEnginePlugin::firstCharacters(std::string_view text, std::size_t count) {
    UErrorCode error = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &error);
    UBreakIterator* breaks = U_SUCCESS(error) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &error) : nullptr;
    std::size_t end = text.size();
    if (U_SUCCESS(error) && breaks) {
        ubrk_setUText(breaks, utext, &error);
        std::int32_t boundary = ubrk_first(breaks);
        // A count of 0 leaves the boundary at the start and yields an empty string.
        for (std::size_t seen = 0; U_SUCCESS(error) && seen < count && boundary != UBRK_DONE; ++seen)
            boundary = ubrk_next(breaks);
        // UBRK_DONE means the text ran out before count characters, so end keeps its initial value
        // and the whole text is returned.
        if (U_SUCCESS(error) && boundary != UBRK_DONE) end = static_cast<std::size_t>(boundary);
    } else {
        // Without the break rules, whole code points at least.
        std::size_t seen = 0;
        for (end = 0; end < text.size() && seen < count; ++seen) {
            // Takes one lead byte, then its continuation bytes, those whose top two bits are 10.
            // For C3 A9, the first step passes C3 and the loop passes A9, since A9 & C0 is 80.
            ++end;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        }
    }
    if (breaks) ubrk_close(breaks);
    if (utext) utext_close(utext);
    return std::string(text.substr(0, end));
}

std::shared_ptr<platform::photos::Library> OrvaneEnginePlugin::photosLibrary() const {
    return environment_.photos_library ? environment_.photos_library : platform::photos::shared_library();
}

void OrvaneEnginePlugin::requestPhotosPermission(pc::Responder result) {
    // The system may answer long after the plugin is gone, so the callback holds it weakly.
    const std::weak_ptr<OrvaneEnginePlugin> weak = weak_from_this();
    photosLibrary()->request_authorization([weak, result = std::move(result)](int) mutable {
        // The status passed to the callback is ignored; the authorization is read again, so this
        // reply matches what photosPermission would answer.
        if (auto self = weak.lock())
            self->finish(std::move(result), pc::Reply::success(pc::Map{{"permission", permissionWord(self->photosAuthorization())}}));
    });
}

void OrvaneEnginePlugin::startPhotosScan(const std::string& job, std::optional<std::vector<std::string>> assets,
                                         bool hashOriginals, pc::Responder result) {
    if (auto reserved = reserve(job); !reserved) return fail(std::move(result), reserved.error());
    if (auto begun = status(data(job, ovp_begin_photo_job)); !begun) {
        // The slot was taken just above. Leaving it held here would make reserve refuse each later
        // job.
        release(job);
        return fail(std::move(result), begun.error());
    }
    std::shared_ptr<ov_apple::OVPhotoLibraryAdapter> adapter;
    {
        std::lock_guard guard(lock);
        // The cast gives null when no adapter is stored yet or it is of another kind, and a new
        // one is then made. Otherwise the first scan's adapter is reused.
        if (const auto* made = dynamic_cast<const LibraryPause*>(libraryAdapter.get())) adapter = made->adapter();
    }
    if (!adapter) {
        adapter = ov_apple::OVPhotoLibraryAdapter::make(sink(), photosLibrary(),
                                                        {environment_.system, environment_.vision_requests});
        // Stored before the scan starts, so that pauseNative and cancel_job can reach the adapter
        // from its beginning.
        set_library_adapter(std::make_shared<LibraryPause>(adapter));
    }
    const std::weak_ptr<OrvaneEnginePlugin> weak = weak_from_this();
    adapter->scan(job, std::move(assets), hashOriginals,
                  [weak, job, result = std::move(result)](ov_apple::Result<> outcome) mutable {
                      auto self = weak.lock();
                      if (!self) return;
                      // Closing the observation stream can fail too. That failure replaces the
                      // outcome, and the caller then gets an error instead of "completed".
                      if (outcome) outcome = status(data(job, ovp_finish_observations));
                      else {
                          const std::string reason =
                              "photos_analysis_failed: " + firstCharacters(ov_apple::description(outcome.error()), 512);
                          (void)submitPause(job, reason);
                      }
                      // Freed before the reply goes out, so the caller's next job finds the slot open.
                      self->release(job);
                      // what the analysis freed (models, pictures) goes back to the system
                      platform::system::return_free_memory();
                      if (outcome) self->finish(std::move(result), pc::Reply::success(pc::Map{{"completed", true}}));
                      else self->fail(std::move(result), outcome.error());
                  });
}

}  // namespace orvane_engine
