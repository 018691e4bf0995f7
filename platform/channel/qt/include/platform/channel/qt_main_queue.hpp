#pragma once
// The main queue of the application: tasks run on Qt's event loop, in the
// thread of the application object, in the order they were posted.

#include <memory>

#include "platform/channel/main_queue.hpp"

class QObject;

namespace platform::channel {

class QtMainQueue final : public MainQueue {
public:
    // Needs the application object; the queue lives in its thread.
    QtMainQueue();
    ~QtMainQueue() override;
    void post(Task task) override;
    bool is_main_thread() const noexcept override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace platform::channel
