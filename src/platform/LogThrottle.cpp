/*
 * Decides for each line whether it goes to the log at once or is only counted, and later writes
 * the counts as summaries. Nothing here runs on a timer: a write first settles the summaries that
 * are due, under the same lock, then handles its own line.
 */
#include "platform/LogThrottle.h"

namespace ondrik {

std::string LogThrottle::inTheWindow(std::size_t count) const {
    return std::to_string(count) + " more in the last " +
           std::to_string(std::chrono::ceil<std::chrono::seconds>(window_).count()) + " s";
}

// A text still repeating keeps its place for another window, so a steady flood costs one line
// per window; one that went quiet is forgotten and next written at once.
void LogThrottle::sayDueRepeats(Clock::time_point now) {
    for (auto entry = recent_.begin(); entry != recent_.end();) {
        Repeats& repeats = entry->second;
        if (now - repeats.since < window_) {
            ++entry;
            continue;
        }
        if (repeats.count > 0) {
            Log::write(repeats.level, repeats.category,
                       entry->first + " (and " + inTheWindow(repeats.count) + ")");
        }
        // With a window of 60 s and a text seen at 0, 10 and 50 s, a write at 60 s reports 2 more
        // and keeps the entry; one at 120 s finds it quiet for 70 s and drops it.
        if (now - repeats.last >= window_) {
            entry = recent_.erase(entry);
            continue;
        }
        repeats = Repeats{repeats.level, repeats.category, now, repeats.last, 0};
        ++entry;
    }
    if (others_.count > 0 && now - others_.since >= window_) {
        Log::write(others_.level, others_.category,
                   "Left out lines of other kinds: " + inTheWindow(others_.count));
        others_.count = 0;
    }
}

void LogThrottle::write(Log::Level level, Log::Category category, const std::string& line,
                        Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    sayDueRepeats(now);
    if (const auto known = recent_.find(line); known != recent_.end()) {
        ++known->second.count;
        known->second.last = now;
        return;
    }
    if (recent_.size() < distinctTexts) {
        recent_.emplace(line, Repeats{level, category, now, now, 0});
        Log::write(level, category, line);
        return;
    }
    // The first line left out is counted, not written, and starts the window for the rest.
    if (others_.count++ == 0) {
        others_ = Repeats{level, category, now, now, 1};
    }
}

} // namespace ondrik
