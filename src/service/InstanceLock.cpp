/*
 * Lets one process at a time serve a container by holding flock on a file in it. lockedFile()
 * opens and locks without waiting; acquire() then records the process in the file and keeps the
 * descriptor, while probe() drops it at once. If the lock is taken, the holder's text is read back
 * and turned into a message that says how to stop it.
 */
#include "service/InstanceLock.h"

#include "platform/AsciiText.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr std::size_t holderTextLimit = 256;
constexpr const char* unitName = "ondrik-gpg-connector.service";

Failure lockError(std::int64_t code, std::string message) {
    return fail(Error{InstanceLock::errorDomain, code, std::move(message)});
}

std::string holderText(int file) {
    std::array<char, holderTextLimit> text{};
    const ssize_t count = ::pread(file, text.data(), text.size() - 1, 0);
    return count > 0 ? std::string(text.data(), static_cast<std::size_t>(count)) : std::string();
}

// A process that has ended gives an unreadable file, so an empty text and false. The slash before
// the name keeps a unit such as "my-ondrik-gpg-connector.service" from matching.
bool runsInTheUserUnit(const std::string& pid) {
    std::ifstream cgroup("/proc/" + pid + "/cgroup");
    const std::string text{std::istreambuf_iterator<char>(cgroup),
                           std::istreambuf_iterator<char>()};
    return text.find(std::string("/") + unitName) != std::string::npos;
}

// The holder wrote "<pid> <mode>"; anything else is shown as an unknown process.
Failure alreadyRunning(const std::string& holder) {
    // "4711 window\n" gives pid "4711" and mode "window". Without a space the whole text becomes
    // the pid and the mode stays empty, which the check below turns away.
    const std::size_t space = holder.find(' ');
    const std::string pid = holder.substr(0, space);
    std::string mode = space == std::string::npos ? "" : holder.substr(space + 1);
    if (!mode.empty() && mode.back() == '\n') {
        mode.pop_back();
    }
    // Both values end up in a command shown to the user, so only known forms pass. An empty text
    // also lands here, as when the holder has locked the file but not yet written to it.
    if (!AsciiText::decimalNumber(pid) || (mode != "headless" && mode != "window")) {
        return lockError(InstanceLock::alreadyRunningCode,
                         "The GPG Connector already runs for this user.");
    }
    const std::string stop =
        runsInTheUserUnit(pid) ? "systemctl --user stop ondrik-gpg-connector" : "kill " + pid;
    return lockError(InstanceLock::alreadyRunningCode,
                     "The GPG Connector already runs for this user (pid " + pid + ", " + mode +
                         "). Stop it with " + stop + " to start another.");
}

Result<FileDescriptor> lockedFile(const std::string& path) {
    // There is no O_TRUNC, since the file may still carry the text of a running holder. O_CLOEXEC
    // matters for the lock too: a program started from here would otherwise inherit the descriptor
    // and keep the lock after this process ends.
    FileDescriptor file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file.valid()) {
        return lockError(InstanceLock::unusableCode,
                         "The instance lock " + path +
                             " could not be opened: " + std::strerror(errno) + ".");
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return alreadyRunning(holderText(file.get()));
        }
        return lockError(InstanceLock::unusableCode,
                         "The instance lock " + path +
                             " could not be taken: " + std::strerror(errno) + ".");
    }
    return file;
}

} // namespace

Result<void> InstanceLock::probe(const std::string& container) {
    if (const auto file = lockedFile(container + "/" + fileName); !file) {
        return fail(file.error());
    }
    return {};
}

Result<InstanceLock> InstanceLock::acquire(const std::string& container, std::string_view mode) {
    const std::string path = container + "/" + fileName;
    auto file = lockedFile(path);
    if (!file) {
        return fail(file.error());
    }
    const std::string holder = std::to_string(::getpid()) + " " + std::string(mode) + "\n";
    // Truncated first, or a shorter text would leave the old tail: "99 window\n" over "12345
    // headless\n" would end in "less\n".
    if (::ftruncate(file->get(), 0) != 0 || ::pwrite(file->get(), holder.data(), holder.size(),
                                                     0) != static_cast<ssize_t>(holder.size())) {
        return lockError(InstanceLock::unusableCode,
                         "The instance lock " + path + " could not be written.");
    }
    return InstanceLock(std::move(*file));
}

} // namespace ondrik
