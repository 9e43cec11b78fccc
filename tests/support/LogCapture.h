/*
 * Puts a sink in place of the program's log sink that appends each line to a vector, which tests
 * copy out or search while other threads may still be logging.
 */
#pragma once

#include "platform/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ondrik::testing {

// Collects every line the program logs while it exists, as "category: message".
class LogCapture {
public:
    LogCapture() {
        Log::replaceSinkForTesting([this](Log::Level, Log::Category category,
                                          std::string_view line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(std::string(Log::categoryName(category)) + ": " + std::string(line));
        });
    }
    // The sink holds this object's address, so it must go before the members do. No earlier sink
    // is put back, so two captures must not overlap.
    ~LogCapture() { Log::replaceSinkForTesting(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

    bool mentions(const std::string& text) {
        const std::lock_guard lock(mutex_);
        return std::ranges::any_of(
            lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace ondrik::testing
