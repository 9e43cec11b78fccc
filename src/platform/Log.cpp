/*
 * Turns a message into one escaped line and hands it to a replacement sink if one is set,
 * otherwise to the system log, standard error or both. Whether the system log listens and whether
 * standard error is a terminal are each found out once and kept for the life of the process, so a
 * log service that starts later goes unnoticed. Standard error takes the lines whenever the system
 * log does not listen, so they have somewhere to go.
 */
#include "platform/Log.h"

#include "platform/UnicodeText.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace ondrik::Log {

namespace {

// Guards testSink and is held while the sink runs, so a sink must not call write or
// replaceSinkForTesting itself: the mutex is not recursive.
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

constexpr const char* systemLogSocket = "/dev/log";

// syslog(3) drops lines silently where nothing listens (containers, minimal systems).
bool systemLogListens() {
    static const bool listens = acceptsLogLines(systemLogSocket);
    return listens;
}

void writeToSystem(Level level, Category category, std::string_view message) {
    static std::once_flag opened;
    // openlog keeps the pointer to the name instead of copying it, which a string literal
    // outlives.
    std::call_once(opened, [] { openlog("ondrik-gpg-connector", LOG_PID, LOG_USER); });
    // The precision of %.*s must be an int and also bounds the read, since a string_view need not
    // end in a NUL. Longer messages are cut at 65536 bytes.
    const int length = static_cast<int>(std::min<std::size_t>(message.size(), 65536));
    if (systemLogListens()) {
        syslog(priorityOf(level), "[%s] %.*s", categoryName(category), length, message.data());
    }
    if (reachesStandardError()) {
        std::fprintf(stderr, "[%s] %.*s\n", categoryName(category), length, message.data());
    }
}

const char* spelledOut(char character) {
    switch (character) {
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    case '\r':
        return "\\r";
    default:
        return nullptr;
    }
}

} // namespace

const char* categoryName(Category category) {
    switch (category) {
    case Category::operations:
        return "operations";
    case Category::channel:
        return "channel";
    case Category::gpgme:
        return "gpgme";
    case Category::update:
        return "update";
    case Category::app:
        return "app";
    }
    return "app";
}

bool acceptsLogLines(const char* socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string_view path(socketPath);
    // A path that fills sun_path exactly is refused too, so the zeroed array keeps a terminating
    // NUL after the copy.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    // A connect with the wrong socket type fails even where something listens, so both types are
    // tried. Nothing is sent.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        const bool connected =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (connected) {
            return true;
        }
    }
    return false;
}

bool reachesStandardError() {
    static const bool toTerminal = isatty(STDERR_FILENO) == 1;
    return toTerminal || !systemLogListens();
}

bool standardErrorShowsTheLines() {
    if (reachesStandardError()) {
        return true;
    }
    // systemd names the stream "<device>:<inode>".
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status = {};
    // The variable is inherited, so its presence alone proves nothing: a process whose standard
    // error was redirected still has it. Only a match such as "8:1234" for device 8 and inode 1234
    // shows that the stream is still the journal's.
    return stream != nullptr && ::fstat(STDERR_FILENO, &status) == 0 &&
           std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) == stream;
}

// Line breaks and tabs are never part of a multi-byte sequence, so escaping the text between them
// alone matches escaping it whole.
std::string escapedLine(std::string_view message) {
    std::string line;
    line.reserve(message.size());
    std::size_t start = 0;
    // For "a", a line break and "b", index 1 appends the escaped "a" and a spelled-out \n and
    // moves start to 2; the tail after the loop adds "b".
    for (std::size_t index = 0; index < message.size(); ++index) {
        if (const char* spelled = spelledOut(message[index])) {
            line += UnicodeText::escapedForDisplay(message.substr(start, index - start));
            line += spelled;
            start = index + 1;
        }
    }
    line += UnicodeText::escapedForDisplay(message.substr(start));
    return line;
}

// Escaped before any destination sees it: a value such as a client's file name cannot end the
// line and forge the next one.
void write(Level level, Category category, std::string_view message) {
    const std::string line = escapedLine(message);
    {
        const std::lock_guard lock(sinkMutex);
        if (testSink) {
            testSink(level, category, line);
            return;
        }
    }
    writeToSystem(level, category, line);
}

std::string privateArgument(std::string_view value) {
    // Read once, at the first call, so a later change of the environment has no effect. Any value
    // but exactly "1" keeps arguments hidden.
    static const bool privateLogging = [] {
        const char* setting = std::getenv("ONDRIK_GPG_CONNECTOR_PRIVATE_LOGGING");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return privateLogging ? std::string(value) : std::string("<private>");
}

void replaceSinkForTesting(Sink sink) {
    const std::lock_guard lock(sinkMutex);
    // An empty sink sends later lines to the system again.
    testSink = std::move(sink);
}

} // namespace ondrik::Log
