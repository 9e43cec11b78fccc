#pragma once

#include "platform/FileDescriptor.h"

#include <functional>
#include <thread>

namespace ondrik {

// Turns SIGTERM, SIGINT and SIGHUP into one call of onStop, on a thread of
// its own, so a logout or kill ends the program through its normal path.
// Create it before any other thread: it blocks those signals in the calling
// thread, and threads started later inherit that.
class StopSignalWatcher {
public:
    explicit StopSignalWatcher(std::function<void()> onStop);
    ~StopSignalWatcher();

    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    bool isWatching() const { return signals_.valid() && finished_.valid(); }

private:
    void watch();

    std::function<void()> onStop_;
    FileDescriptor signals_;
    // Written by the destructor to end the watch when no signal came.
    FileDescriptor finished_;
    std::thread thread_;
};

} // namespace ondrik
