#pragma once

#include "platform/Log.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ondrik {

// Keeps a line that repeats from flooding the log: the first of each text is written at once,
// and the repeats are counted and said at most once per window. Past a few distinct texts, the
// rest are counted together, so varying texts cannot flood it either.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t distinctTexts = 16;

    explicit LogThrottle(Clock::duration window) : window_(window) {}

    void write(Log::Level level, Log::Category category, const std::string& line,
               Clock::time_point now = Clock::now());

private:
    struct Repeats {
        Log::Level level = Log::Level::info;
        Log::Category category = Log::Category::channel;
        Clock::time_point since;
        Clock::time_point last;
        std::size_t count = 0;
    };

    void sayDueRepeats(Clock::time_point now);
    std::string inTheWindow(std::size_t count) const;

    const Clock::duration window_;
    std::mutex mutex_;
    std::map<std::string, Repeats, std::less<>> recent_;
    Repeats others_;
};

} // namespace ondrik
