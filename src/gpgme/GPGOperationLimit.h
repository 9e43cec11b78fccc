#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <sys/types.h>
#include <thread>

namespace ondrik {

// Why a watched operation's processes were ended.
enum class GPGOperationEnd { timeLimit, shutdown };

// Ends the processes an operation started once it outlives its time limit, and at once after
// endAll. GPGME waits for its gpg without any limit and starts it detached, so it is found the
// only way left: it holds the other end of a pipe the operation opened.
class GPGOperationLimit {
public:
    explicit GPGOperationLimit(std::chrono::milliseconds limit);
    ~GPGOperationLimit();
    GPGOperationLimit(const GPGOperationLimit&) = delete;
    GPGOperationLimit& operator=(const GPGOperationLimit&) = delete;

    // Watches one operation from its start until the watch is gone; one operation at a time.
    class Watch {
    public:
        ~Watch() { limit_.release(); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Set once the operation's processes were ended: what it produced since is no answer.
        std::optional<GPGOperationEnd> ended() const { return limit_.endedNow(); }

    private:
        friend class GPGOperationLimit;
        explicit Watch(GPGOperationLimit& limit) : limit_(limit) {}
        GPGOperationLimit& limit_;
    };

    Watch watch();

    // For shutdown: the processes of the current operation end now, and those of every later one
    // as soon as they start.
    void endAll();
    // For a stop the program may come back from: only the current operation's processes end.
    void endCurrent();

    std::chrono::milliseconds limit() const { return limit_; }

private:
    struct Watched {
        std::chrono::steady_clock::time_point deadline;
        std::set<ino_t> pipesBefore;
        std::optional<GPGOperationEnd> ended;
    };

    void run();
    void release();
    std::optional<GPGOperationEnd> endedNow() const;

    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Watched> watched_;
    bool endingAll_ = false;
    bool quitting_ = false;
    // Declared last: it starts once everything above exists.
    std::thread watcher_;
};

} // namespace ondrik
