/*
 * Queues work on the event loop of a QObject's thread, so posted work never runs inside post
 * itself.
 */
#include "app/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>

namespace ondrik {

void QtMainExecutor::post(std::function<void()> work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrentThread() const {
    return QThread::currentThread() == context_->thread();
}

} // namespace ondrik
