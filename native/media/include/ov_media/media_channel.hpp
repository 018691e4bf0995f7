#pragma once
// The object behind the media channels: "orvane/media" for requests and
// "orvane/mediaEvents" for progress and results. Its owner (the main
// window) keeps it alive; the channels hold it only weakly.

#include <memory>
#include <optional>

#include <platform/channel/channels.hpp>

#include "ov_media/media_engine.hpp"

namespace ov_media {

class OrvaneMedia : public platform::channel::StreamHandler, public std::enable_shared_from_this<OrvaneMedia> {
public:
    static constexpr const char* kMethodChannel = "orvane/media";
    static constexpr const char* kEventChannel = "orvane/mediaEvents";
    static constexpr const char* kUnavailableCode = "media_unavailable";
    static constexpr const char* kUnavailableMessage = "The media service is unavailable. Reopen tarnwell.";

    // Registers both channels on `messenger`; starts nothing. The engine,
    // made on first use, gets the bundle's tools folder and the home folder.
    static std::shared_ptr<OrvaneMedia> create(platform::channel::Endpoint messenger);
    // The same with the engine's settings given (tests).
    static std::shared_ptr<OrvaneMedia> create(platform::channel::Endpoint messenger, MediaEngineOptions options);
    ~OrvaneMedia() override;

    // The request handler of "orvane/media", on the main thread.
    void handle(const platform::channel::MethodCall& call, platform::channel::Responder result);

    std::optional<platform::channel::MethodError> on_listen(const platform::channel::Value& arguments,
                                                            platform::channel::EventSink sink) override;
    std::optional<platform::channel::MethodError> on_cancel(const platform::channel::Value& arguments) override;

    bool listening() const noexcept { return event_sink.has_value(); }

    std::optional<platform::channel::EventSink> event_sink;
    std::optional<platform::channel::MethodChannel> method_channel;
    std::optional<platform::channel::EventChannel> event_channel;
    std::unique_ptr<OrvaneMediaEngine> engine;  // made on first use

private:
    explicit OrvaneMedia(platform::channel::MainQueue& main) : main_(main) {}
    OrvaneMediaEngine& ensure_engine();

    platform::channel::MainQueue& main_;
    std::optional<MediaEngineOptions> options_;
};

}  // namespace ov_media
