/*
 * Creates, locks and deletes short-lived GnuPG home directories under /tmp. create makes a
 * directory, checks it and takes an exclusive flock on a file inside; the Scope it returns holds
 * both the path and that lock until it deletes the directory. removeAbandoned relies on the same
 * lock: it tries to take it without waiting, and only where that succeeds does it kill the
 * processes that name the directory and then delete it.
 */
#include "lifecycle/GPGTemporaryHome.h"

#include "platform/AsciiText.h"
#include "platform/PrivateFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr mode_t ownerOnlyDirectory = 0700;

Error homeError(GPGTemporaryHomeError code, std::string message) {
    return Error{GPGTemporaryHome::errorDomain, static_cast<std::int64_t>(code),
                 std::move(message)};
}

Error posixError(int code) {
    return Error{GPGTemporaryHome::posixDomain, code, std::generic_category().message(code)};
}

// Keeps a write inside the home: a slash or one of the two dot entries would lead to another
// place.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// lstat judges a symbolic link as a link, so a link to one of the user's directories does not
// count as a directory here.
bool isOwnDirectory(const std::string& path) {
    struct stat attributes = {};
    return ::lstat(path.c_str(), &attributes) == 0 && S_ISDIR(attributes.st_mode) &&
           attributes.st_uid == ::geteuid();
}

// Made under another name and locked before it gets its own, so that no other connector ever
// finds the lock file of a living home unlocked.
Result<FileDescriptor> lockHome(const std::string& home) {
    const std::string path = home + "/" + GPGTemporaryHome::lockFileName;
    const std::string unnamed = path + ".new";
    // O_EXCL makes the open fail if the name already exists, so the file that gets locked is one
    // this call created.
    FileDescriptor lock(
        ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The lock belongs to the open file, not to its name, so it survives the rename. Evaluation
    // stops at the first call that fails, which leaves that call's errno for the error.
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0 ||
        ::rename(unnamed.c_str(), path.c_str()) != 0) {
        return fail(posixError(errno));
    }
    return lock;
}

// The real user named in /proc/PID/status.
std::optional<uid_t> realUserOf(const std::string& process) {
    std::ifstream status(process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line lists the real, effective, saved and file system user IDs in that order.
        // strtoul skips the leading tab and stops after the first number, so "Uid:", 1000, 0, 0, 0
        // gives 1000.
        if (line.starts_with("Uid:")) {
            return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
        }
    }
    return std::nullopt;
}

bool namesHome(const std::string& process, const std::string& home) {
    std::ifstream commandLine(process + "/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(commandLine, argument, '\0')) {
        // The added slash lets paths inside the home match, but not a sibling whose name merely
        // begins with the same characters.
        if (argument == home || argument.starts_with(home + "/")) {
            return true;
        }
    }
    return false;
}

// A dead connector's gpg and the agent it started in the home run on without it; they name the
// home in their arguments (--homedir). Taken by pidfd first, so a reused pid is never signalled.
void endProcessesNaming(const std::string& home) {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
        const std::string name = entry.path().filename().string();
        const auto pid = AsciiText::decimalNumber(name);
        // Most names that are not process IDs, such as "meminfo", give no number. The connector
        // skips itself so that it cannot end its own process.
        if (!pid || *pid <= 0 || *pid == ::getpid()) {
            continue;
        }
        const FileDescriptor process(
            static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0)));
        // The user is read after the pidfd is open, so the signal can only reach the process
        // opened above. If the process has ended, realUserOf gives nullopt, which equals no user
        // ID.
        if (process.valid() && realUserOf(entry.path()) == ::getuid() &&
            namesHome(entry.path(), home)) {
            ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
        }
    }
}

} // namespace

// Deletes the directory held so far before lock_ is replaced. Clearing other.home_ keeps the
// destructor of other from deleting the directory that now belongs here.
GPGTemporaryHome::Scope& GPGTemporaryHome::Scope::operator=(Scope&& other) noexcept {
    if (this != &other) {
        GPGTemporaryHome::remove(home_);
        home_ = std::move(other.home_);
        lock_ = std::move(other.lock_);
        other.home_.clear();
    }
    return *this;
}

Result<GPGTemporaryHome::Scope> GPGTemporaryHome::create() {
    std::string path = pathTemplate;
    // mkdtemp overwrites the six X in place, so it needs a writable copy of the template, and path
    // then holds the real name.
    if (::mkdtemp(path.data()) == nullptr) {
        const int code = errno;
        return fail(homeError(GPGTemporaryHomeError::creationFailed,
                              "The temporary GnuPG home could not be created (errno " +
                                  std::to_string(code) + ": " +
                                  std::generic_category().message(code) + ")."));
    }
    // Owning the directory from here on means that each failure return below also deletes it.
    Scope home(path);
    if (auto checked = checkCreatedHome(path); !checked) {
        return fail(checked.error());
    }
    auto lock = lockHome(path);
    if (!lock) {
        return fail(lock.error());
    }
    home.lock_ = std::move(*lock);
    return home;
}

void GPGTemporaryHome::removeAbandoned() {
    const std::string_view pattern = pathTemplate;
    const std::string_view folder = pattern.substr(0, pattern.rfind('/'));
    // With "/tmp/odgpg.XXXXXX" the folder is "/tmp", 4 characters, and the first X is at index 11,
    // so the prefix takes 11 - 1 - 4 = 6 characters from index 5: "odgpg.".
    const std::string_view prefix =
        pattern.substr(folder.size() + 1, pattern.find('X') - 1 - folder.size());
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failure)) {
        const std::string name = entry.path().filename().string();
        const std::string home = entry.path().string();
        if (home.size() != pattern.size() || !name.starts_with(prefix) || !isOwnDirectory(home)) {
            continue;
        }
        // O_NONBLOCK keeps the open from waiting if the name turns out to be a FIFO; the check for
        // a regular file follows on the open descriptor.
        const FileDescriptor lock(::open((home + "/" + lockFileName).c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat attributes = {};
        if (lock.valid() && ::fstat(lock.get(), &attributes) == 0 && S_ISREG(attributes.st_mode) &&
            attributes.st_uid == ::geteuid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // The processes are signalled first, as they might still write into the directory. The
            // lock stays held until the end of this pass, after the removal.
            endProcessesNaming(home);
            remove(home);
        }
    }
}

Result<void> GPGTemporaryHome::checkCreatedHome(const std::string& home) {
    if (home.size() > maximumPathLength) {
        return fail(homeError(GPGTemporaryHomeError::pathTooLong,
                              "The temporary GnuPG home path is too long."));
    }
    struct stat attributes = {};
    if (::lstat(home.c_str(), &attributes) != 0) {
        return fail(posixError(errno));
    }
    // Only the nine permission bits are compared, so a set-group-ID bit inherited from the parent
    // folder does not matter.
    if ((attributes.st_mode & 0777) != ownerOnlyDirectory) {
        return fail(homeError(GPGTemporaryHomeError::insecurePermissions,
                              "The temporary GnuPG home is not private to its owner."));
    }
    return {};
}

void GPGTemporaryHome::remove(const std::string& home) {
    // A Scope that was moved from has an empty path and owns nothing to delete.
    if (home.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

Result<void> GPGTemporaryHome::writePrivateFile(const std::string& home, std::string_view name,
                                                std::span<const std::uint8_t> bytes) {
    if (!isPlainFileName(name)) {
        return fail(posixError(EINVAL));
    }
    return PrivateFile::writeAtomically(home + "/" + std::string(name), bytes);
}

} // namespace ondrik
