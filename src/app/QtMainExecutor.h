#pragma once

#include "service/MainExecutor.h"

#include <QObject>
#include <functional>

namespace ondrik {

// The Qt event loop as the main executor: posted work runs on the thread of
// the context object, and is dropped if the context is gone by then.
class QtMainExecutor final : public MainExecutor {
public:
    explicit QtMainExecutor(QObject* context);

    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool isCurrentThread() const override;

private:
    // A child of the context, so its pending work goes with it.
    QObject* receiver_;
};

} // namespace ondrik
