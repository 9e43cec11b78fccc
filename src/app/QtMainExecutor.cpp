#include "app/QtMainExecutor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>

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

    bool event(QEvent* event) override {
        if (event->type() != postedWorkType) {
            return QObject::event(event);
        }
        static_cast<PostedWork*>(event)->run();
        return true;
    }
};

} // namespace

QtMainExecutor::QtMainExecutor(QObject* context) : receiver_(new WorkReceiver(context)) {}

// The event loop owns the posted event and deletes it after delivery.
void QtMainExecutor::post(std::function<void()> work) {
    QCoreApplication::postEvent(receiver_, new PostedWork(std::move(work)));
}

// A timer of the receiver's: it goes, with its work, when the receiver does.
void QtMainExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    QTimer::singleShot(delay, receiver_, std::move(work));
}

bool QtMainExecutor::isCurrentThread() const {
    return QThread::currentThread() == receiver_->thread();
}

} // namespace ondrik
