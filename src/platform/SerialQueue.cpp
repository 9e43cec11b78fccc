/*
 * Hands work from submitting threads to one worker through a deque guarded by mutex_, with wake_
 * signalling both new work and the stop.
 */
#include "platform/SerialQueue.h"

namespace ondrik {

SerialQueue::SerialQueue() : worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SerialQueue::submit(std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            // Reached with an empty queue only when stopping, so queued work is drained first.
            if (pending_.empty()) {
                return;
            }
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        // Runs unlocked, so work may call submit itself.
        work();
    }
}

} // namespace ondrik
