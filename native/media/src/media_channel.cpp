#include "ov_media/media_channel.hpp"

#include "ov_media/media_engine.hpp"

namespace ov_media {

namespace pc = platform::channel;

std::shared_ptr<OrvaneMedia> OrvaneMedia::create(pc::Endpoint messenger) {
    auto media = std::shared_ptr<OrvaneMedia>(new OrvaneMedia());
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

void OrvaneMedia::handle(const pc::MethodCall&, pc::Responder result) {
    // Compression arrives with the engine's request handling.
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
