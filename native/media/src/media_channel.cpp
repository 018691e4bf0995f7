/*
 * Connects a platform method channel and event channel to the media engine. A call reaches handle
 * through a handler that create installs; handle builds the engine when first needed and replies
 * through the responder. Events go the other way, from the engine through the main queue to the
 * sink stored by on_listen and removed by on_cancel. The object must be owned by a shared_ptr, as
 * create arranges, because both directions hold it weakly.
 */
#include "ov_media/media_channel.hpp"

#include <cstdlib>

#include "ov_media/media_engine.hpp"

namespace ov_media {

namespace pc = platform::channel;

std::shared_ptr<OrvaneMedia> OrvaneMedia::create(pc::Endpoint messenger) {
    auto media = create(messenger, MediaEngineOptions{});
    media->options_.reset();  // the defaults are read when the engine is made
    return media;
}

std::shared_ptr<OrvaneMedia> OrvaneMedia::create(pc::Endpoint messenger, MediaEngineOptions options) {
    auto media = std::shared_ptr<OrvaneMedia>(new OrvaneMedia(messenger.main_queue()));
    media->options_ = std::move(options);
    media->method_channel.emplace(messenger, kMethodChannel);
    media->event_channel.emplace(messenger, kEventChannel);
    media->event_channel->set_stream_handler(media);
    // Weakly held: the handler stays on the messenger after the object is
    // gone and then answers that the service is unavailable.
    media->method_channel->set_handler(
        [weak = std::weak_ptr<OrvaneMedia>(media)](const pc::MethodCall& call, pc::Responder result) {
            const auto self = weak.lock();
            if (!self) return result.error(kUnavailableCode, kUnavailableMessage);
            self->handle(call, std::move(result));
        });
    return media;
}

OrvaneMedia::~OrvaneMedia() = default;

// Makes the engine on the first call that needs it and returns that same one later. Options handed
// to create are used as they are; without them the resource directory and HOME are read here, so a
// HOME changed before the first call still counts.
OrvaneMediaEngine& OrvaneMedia::ensure_engine() {
    if (engine) return *engine;
    MediaEngineOptions options;
    if (options_) {
        options = *options_;
    } else {
        options.resource_directory = OrvaneMediaEngine::default_resource_directory();
        const char* home = std::getenv("HOME");
        // An unset HOME becomes an empty string, because a std::string cannot be built from a null
        // pointer.
        options.home = home != nullptr ? home : "";
    }
    // Events hop to the main queue; they are dropped when nobody listens
    // or the object is gone by then.
    auto emit = [weak = weak_from_this(), &main = main_](pc::Map event) {
        main.post([weak, event = std::move(event)]() mutable {
            const auto self = weak.lock();
            if (self && self->event_sink) self->event_sink->success(pc::Value(std::move(event)));
        });
    };
    engine = std::make_unique<OrvaneMediaEngine>(std::move(options), std::move(emit));
    return *engine;
}

// Compares the method name in turn; each branch replies once and returns, and a name that matches
// none falls through to not_implemented.
void OrvaneMedia::handle(const pc::MethodCall& call, pc::Responder result) {
    const auto fail = [&](const std::string& message) { result.error("media_error", message); };
    if (call.method == "capabilities") return result.success(pc::Value(ensure_engine().capabilities()));
    if (call.method == "compress") {
        const pc::Map* arguments = call.arguments.get_map();
        if (arguments == nullptr) return fail("Compression arguments are required.");
        if (auto started = ensure_engine().start(*arguments); !started) return fail(started.error().description());
        return result.success(pc::Value(pc::Map{{"started", true}}));
    }
    if (call.method == "cancel") {
        const pc::Map* arguments = call.arguments.get_map();
        if (arguments == nullptr) return fail("A job identifier is required.");
        OrvaneMediaEngine& media = ensure_engine();
        const pc::Value* id = arguments->find("jobId");
        // An id of another type than string gets the same answer as a missing one.
        if (id == nullptr || id->get_string() == nullptr) return fail("A job identifier is required.");
        media.cancel(*id->get_string());
        // Confirms the request only; whether a job with that id was found is not reported.
        return result.success(pc::Value(pc::Map{{"cancelRequested", true}}));
    }
    result.not_implemented();
}

std::optional<pc::MethodError> OrvaneMedia::on_listen(const pc::Value&, pc::EventSink sink) {
    event_sink = std::move(sink);
    return std::nullopt;
}

std::optional<pc::MethodError> OrvaneMedia::on_cancel(const pc::Value&) {
    event_sink.reset();
    return std::nullopt;
}

}  // namespace ov_media
