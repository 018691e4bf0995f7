/*
 * Plays the UI side of the two media channels against the native object and follows that object
 * through its life. It answers unknown methods without an engine, makes one on the first real
 * call, and tracks whether anyone listens. Once it is gone, a method call gets an error to show
 * the user, while the event channel has no handler left.
 */
#include "ov_media/media_channel.hpp"

#include <gtest/gtest.h>

#include <platform/channel/main_queue.hpp>
#include <platform/channel/messenger.hpp>

namespace om = ov_media;
namespace pc = platform::channel;

namespace {

struct Ui {
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::MethodChannel media{messenger.ui(), "orvane/media"};
    pc::EventChannel events{messenger.ui(), "orvane/mediaEvents"};

    pc::Reply call(const std::string& method) {
        std::optional<pc::Reply> reply;
        media.invoke(method, {}, [&](pc::Reply r) { reply = std::move(r); });
        // invoke gets its answer through the queue; running it here delivers the call and the
        // reply on this thread, so no wait is needed.
        queue.run_pending();
        if (!reply) throw std::runtime_error("no reply");
        return *reply;
    }
    pc::Reply listen() {
        std::optional<pc::Reply> reply;
        events.listen({}, {}, [&](pc::Reply r) { reply = std::move(r); });
        queue.run_pending();
        if (!reply) throw std::runtime_error("no reply");
        return *reply;
    }
};

TEST(OrvaneMedia, BothChannelsAnswerWhileTheObjectLivesAndOnlyThen) {
    Ui ui;
    auto media = om::OrvaneMedia::create(ui.messenger.native());
    ASSERT_TRUE(media->method_channel && media->event_channel);
    EXPECT_EQ(media->method_channel->name(), "orvane/media");
    EXPECT_EQ(media->event_channel->name(), "orvane/mediaEvents");
    EXPECT_FALSE(media->engine) << "made on first use only";
    EXPECT_TRUE(ui.call("rename").is_not_implemented());
    EXPECT_FALSE(media->engine) << "an unknown method needs none";

    EXPECT_TRUE(ui.call("capabilities").is_success());
    EXPECT_TRUE(media->engine);
    EXPECT_TRUE(ui.listen().is_success());
    EXPECT_TRUE(media->listening());
    ui.events.cancel();
    // The cancel travels through the queue too, so listening() is checked only after it has run.
    ui.queue.run_pending();
    EXPECT_FALSE(media->listening());

    media.reset();  // the window let it go: nothing else held it
    const auto gone = ui.call("compress");
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error()->code, "media_unavailable");
    EXPECT_EQ(gone.error()->message, "The media service is unavailable. Reopen tarnwell.");
    EXPECT_TRUE(ui.listen().is_not_implemented());
}

}  // namespace
