#pragma once
// The application's one window. It owns what the user interface talks
// through (the main queue, the messenger and the plugin registry), sizes and
// centres itself on its screen, registers the plugins, then makes the native
// channel objects and keeps them for its lifetime. Its content hosts the
// user interface's root view.

#include <QMainWindow>

#include <memory>
#include <span>
#include <vector>

#include "tarnwell_app/plugins.hpp"
#include "tarnwell_app/window_size.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/channel/qt_main_queue.hpp"

namespace tarnwell_app {

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(std::span<const PluginEntry> plugins = generated_plugins(),
                        std::span<const ChannelObjectFactory> objects = channel_objects());
    // The content goes first: the user interface in it still talks through
    // the messenger and the channel objects while it shuts down.
    ~MainWindow() override;

    QWidget* content() const { return content_; }
    platform::channel::Messenger& messenger() { return messenger_; }
    platform::channel::PluginRegistry& registry() { return registry_; }
    std::size_t channel_object_count() const { return channel_objects_.size(); }

private:
    void fit_to_screen();

    platform::channel::QtMainQueue main_queue_;
    platform::channel::Messenger messenger_{main_queue_};
    platform::channel::PluginRegistry registry_{messenger_.native()};
    QWidget* content_ = nullptr;
    std::vector<std::shared_ptr<void>> channel_objects_;
};

// The visible frame the window must fit in: that of its own screen, else of
// the primary screen, else the fallback frame.
Frame visible_frame_of(const QWidget& window);

}  // namespace tarnwell_app
