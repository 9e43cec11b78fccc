/*
 * Runs functions on the thread of one receiver object by way of Qt's event queue. Immediate work
 * travels inside a custom event. Delayed work travels the same way first, then waits in a map
 * under the id of a timer the receiver starts on its own thread. Work still queued or waiting when
 * the receiver is destroyed is dropped without running.
 */
#include "app/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimerEvent>
#include <map>

namespace ondrik {

namespace {

const QEvent::Type postedWorkType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedWork final : public QEvent {
public:
    explicit PostedWork(std::function<void()> work)
        : QEvent(postedWorkType), work_(std::move(work)) {}
    void run() const { work_(); }

private:
    std::function<void()> work_;
};

class WorkReceiver final : public QObject {
public:
    using QObject::QObject;

    // On the receiver's thread, which owns its timers.
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) {
        delayed_.emplace(startTimer(delay), std::move(work));
    }

    bool event(QEvent* event) override {
        if (event->type() == QEvent::Timer) {
            runDelayed(static_cast<QTimerEvent*>(event)->timerId());
            return true;
        }
        if (event->type() != postedWorkType) {
            return QObject::event(event);
        }
        static_cast<PostedWork*>(event)->run();
        return true;
    }

private:
    void runDelayed(int timer) {
        // A QObject timer repeats until it is killed, so this makes it fire once.
        killTimer(timer);
        const auto entry = delayed_.find(timer);
        if (entry == delayed_.end()) {
            return;
        }
        // Taken out of the map before the call, so no used entry stays behind if the work runs an
        // event loop of its own or throws.
        const std::function<void()> work = std::move(entry->second);
        delayed_.erase(entry);
        work();
    }

    std::map<int, std::function<void()>> delayed_;
};

} // namespace

// The receiver is a child of context, which deletes it; this class only borrows the pointer.
QtMainExecutor::QtMainExecutor(QObject* context) : receiver_(new WorkReceiver(context)) {}

// The event loop owns the posted event and deletes it after delivery.
void QtMainExecutor::post(std::function<void()> work) {
    QCoreApplication::postEvent(receiver_, new PostedWork(std::move(work)));
}

// A timer of the receiver's, started on its thread: it goes, with its work, when the receiver
// does.
void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* receiver = static_cast<WorkReceiver*>(receiver_);
    // Posted even from the receiver's own thread, so the delay counts from the delivery of this
    // event, not from the call.
    post([receiver, delay, work = std::move(work)]() mutable {
        receiver->runAfter(delay, std::move(work));
    });
}

bool QtMainExecutor::isCurrentThread() const {
    return QThread::currentThread() == receiver_->thread();
}

} // namespace ondrik
