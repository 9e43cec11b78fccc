#include "service/MainExecutor.h"

#include <utility>

namespace ondrik {

MainExecutor::~MainExecutor() = default;

RunLoop::~RunLoop() = default;

void RunLoop::post(std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        if (quitting_) {
            return;
        }
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void RunLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        if (quitting_) {
            return;
        }
        delayed_.emplace(Clock::now() + delay, std::move(work));
    }
    wake_.notify_one();
}

bool RunLoop::isCurrentThread() const {
    const std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

void RunLoop::run() {
    {
        const std::lock_guard lock(mutex_);
        runner_ = std::this_thread::get_id();
    }
    std::function<void()> work;
    while (takeNext(work)) {
        work();
        // Its captures go now rather than whenever the next work arrives.
        work = nullptr;
    }
    leave();
}

void RunLoop::quit() {
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    wake_.notify_one();
}

bool RunLoop::takeNext(std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    for (moveDueWorkLocked(); !quitting_ && pending_.empty(); moveDueWorkLocked()) {
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, delayed_.begin()->first);
        }
    }
    if (quitting_) {
        return false;
    }
    work = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

// Delayed work that is due joins the queue in the order of its deadlines.
void RunLoop::moveDueWorkLocked() {
    const Clock::time_point now = Clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        pending_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
    }
}

// Dropped work goes back to the caller so it is destroyed after the lock is
// released: its captures may post or quit.
std::deque<std::function<void()>> RunLoop::leave() {
    const std::lock_guard lock(mutex_);
    runner_ = std::thread::id();
    for (auto& [deadline, work] : delayed_) {
        pending_.push_back(std::move(work));
    }
    delayed_.clear();
    return std::exchange(pending_, {});
}

} // namespace ondrik
