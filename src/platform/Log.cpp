#include "platform/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace ondrik::Log {

namespace {

std::mutex sinkMutex;
Sink testSink;

int priorityOf(Level level) {
    switch (level) {
    case Level::debug:
        return LOG_DEBUG;
    case Level::info:
        return LOG_INFO;
    case Level::error:
        return LOG_ERR;
    }
    return LOG_ERR;
}

void writeToSystem(Level level, Category category, std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("ondrik-gpg-connector", LOG_PID, LOG_USER); });
    const int length = static_cast<int>(std::min<std::size_t>(message.size(), 65536));
    syslog(priorityOf(level), "[%s] %.*s", categoryName(category), length, message.data());
    static const bool toTerminal = isatty(STDERR_FILENO) == 1;
    if (toTerminal) {
        std::fprintf(stderr, "[%s] %.*s\n", categoryName(category), length, message.data());
    }
}

} // namespace

const char* categoryName(Category category) {
    switch (category) {
    case Category::operations:
        return "operations";
    case Category::xpc:
        return "xpc";
    case Category::gpgme:
        return "gpgme";
    case Category::update:
        return "update";
    case Category::app:
        return "app";
    }
    return "app";
}

void write(Level level, Category category, std::string_view message) {
    {
        const std::lock_guard lock(sinkMutex);
        if (testSink) {
            testSink(level, category, message);
            return;
        }
    }
    writeToSystem(level, category, message);
}

std::string privateArgument(std::string_view value) {
    static const bool privateLogging = [] {
        const char* setting = std::getenv("ONDRIK_GPG_CONNECTOR_PRIVATE_LOGGING");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return privateLogging ? std::string(value) : std::string("<private>");
}

void replaceSinkForTesting(Sink sink) {
    const std::lock_guard lock(sinkMutex);
    testSink = std::move(sink);
}

} // namespace ondrik::Log
