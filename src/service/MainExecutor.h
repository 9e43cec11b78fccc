#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ondrik {

// The thread that owns the connector's runtime state: the UI event loop in
// the app, a RunLoop when headless. Anything confined to it gets there by post.
class MainExecutor {
public:
    MainExecutor() = default;
    virtual ~MainExecutor();

    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;

    // Safe from any thread; the work runs later on the main thread.
    virtual void post(std::function<void()> work) = 0;
    // As post, once delay has passed.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual bool isCurrentThread() const = 0;
};

// The headless main thread: run() serves posted work on the calling thread
// until quit(). Quit may come from any thread, a signal-watching one
// included; it ends run() once the work in progress returns, and anything
// still queued or posted later is dropped. A loop runs once.
class RunLoop final : public MainExecutor {
public:
    RunLoop() = default;
    ~RunLoop() override;

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    bool isCurrentThread() const override;

    void run();
    void quit();

private:
    using Clock = std::chrono::steady_clock;

    bool takeNext(std::function<void()>& work);
    void moveDueWorkLocked();
    std::deque<std::function<void()>> leave();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    std::multimap<Clock::time_point, std::function<void()>> delayed_;
    bool quitting_ = false;
    std::thread::id runner_;
};

} // namespace ondrik
