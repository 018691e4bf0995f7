#include "platform/channel/qt_main_queue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace platform::channel {

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {
    if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    // Queued calls to one receiver are delivered in the order posted.
    QMetaObject::invokeMethod(
        context_.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

bool QtMainQueue::is_main_thread() const noexcept { return QThread::currentThread() == context_->thread(); }

}  // namespace platform::channel
