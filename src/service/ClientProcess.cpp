/*
 * Identifies the process behind a connected socket and reads its executable, files, tracers and
 * state through handles opened once. Pinning takes the credentials first, then the pidfd, then the
 * /proc directory and the root, and the later reads start from those two directories. What they
 * return counts only once stillRunning has succeeded after them. Handing over the admitted client
 * comes last, because it moves the pidfd out and leaves the object unable to check the process
 * again.
 */
#include "service/ClientProcess.h"

#include "platform/AsciiText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace ondrik {

namespace {

// Debian 12's headers predate it; kernels without it answer ENOPROTOOPT.
constexpr int peerPidfdOption = 77;
// A status text cut off inside the tracer line has no closing newline there, and tracerOf then
// reports it as unreadable.
constexpr std::size_t statusLimit = 16384;
constexpr std::size_t statLimit = 4096;
// The leading newline ties the match to the start of a line, so the same words inside another
// field's value are not taken for the field.
constexpr std::string_view tracerField = "\nTracerPid:";

Failure processError(ClientProcessError code, std::string message) {
    return fail(
        Error{ClientProcess::errorDomain, static_cast<std::int64_t>(code), std::move(message)});
}

// ClientAdmission::checkFlatpak recognises a missing file by this domain together with ENOENT;
// changing either would turn every client outside a sandbox into a refused one.
Failure posixError(int code, const std::string& what) {
    return fail(Error{"POSIX", code, what + ": " + std::strerror(code)});
}

Result<ucred> peerCredentials(int connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel reports pid 0 for a peer that has no number in our pid namespace, and no /proc
    // directory could be opened for it.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return processError(ClientProcessError::unknownPeer,
                            "The client's credentials could not be read.");
    }
    return credentials;
}

// The socket's own pidfd names the process that connected even if it has since exited;
// pidfd_open by pid is the fallback for kernels that lack it.
Result<FileDescriptor> pinProcess(int connection, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    // Any failure of the option, not just a missing one, leads to the fallback below.
    if (::getsockopt(connection, SOL_SOCKET, peerPidfdOption, &pidfd, &length) == 0 && pidfd >= 0) {
        return FileDescriptor(pidfd);
    }
    FileDescriptor opened = FileDescriptor::ofProcess(pid);
    if (!opened.valid()) {
        return processError(ClientProcessError::unpinnable,
                            "The client process could not be pinned.");
    }
    return opened;
}

std::optional<std::string> readLinkAt(int directory, const char* name) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlinkat(directory, name, buffer.data(), buffer.size());
    // readlinkat cuts a long target without an error and adds no NUL, so a completely filled
    // buffer is treated as cut off.
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Reads until the limit or the end of the file, since one read may return less than asked. An
// error ends the text as the end of the file does, so callers judge what they got.
std::string readSmallText(int descriptor, std::size_t limit) {
    std::string text(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t count = ::read(descriptor, text.data() + filled, limit - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    return text;
}

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// A thread that ended meanwhile is traced by no one.
std::optional<pid_t> tracerOf(int directory, const std::string& statusPath) {
    const FileDescriptor status(::openat(directory, statusPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!status.valid()) {
        return errno == ENOENT || errno == ESRCH ? std::optional<pid_t>(0) : std::nullopt;
    }
    const std::string text = readSmallText(status.get(), statusLimit);
    const std::size_t field = text.find(tracerField);
    if (field == std::string::npos) {
        return std::nullopt;
    }
    // From "TracerPid:", a tab and "4321" this picks the digits up to the newline and yields 4321;
    // untraced threads show 0.
    const std::size_t start = text.find_first_not_of(" \t", field + tracerField.size());
    const std::size_t end = text.find('\n', start);
    if (start == std::string::npos || end == std::string::npos) {
        return std::nullopt;
    }
    const auto number = AsciiText::decimalNumber(std::string_view(text).substr(start, end - start));
    if (!number || *number < 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*number);
}

} // namespace

Result<ClientProcess> ClientProcess::pin(int connection) {
    const auto credentials = peerCredentials(connection);
    if (!credentials) {
        return fail(credentials.error());
    }
    auto pidfd = pinProcess(connection, credentials->pid);
    if (!pidfd) {
        return fail(pidfd.error());
    }
    ClientProcess process(credentials->pid, credentials->uid, std::move(*pidfd));
    const std::string directory = "/proc/" + std::to_string(credentials->pid);
    // The handle stays tied to this process: once it is gone, lookups through it fail even if the
    // number is given out again. If this open fails, the one for the root fails as well, so one
    // check covers both.
    process.procDirectory_.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    process.root_.reset(
        ::openat(process.procDirectory_.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!process.procDirectory_.valid() || !process.root_.valid()) {
        return processError(ClientProcessError::unreadableProcess,
                            "The client process could not be read.");
    }
    return process;
}

// Descriptor and path are taken back to back, so both describe the image the pid ran
// when the pidfd is later found still alive.
Result<ClientExecutable> ClientProcess::openExecutable() const {
    // Opening the link reaches the running file itself, even when its name is gone or lies in
    // another mount namespace. The link's text is only a name, to which the kernel adds "
    // (deleted)" after an unlink; ClientAdmission::checkProcess looks for that ending.
    FileDescriptor descriptor(::openat(procDirectory_.get(), "exe", O_RDONLY | O_CLOEXEC));
    std::optional<std::string> path = readLinkAt(procDirectory_.get(), "exe");
    const auto opened =
        descriptor.valid() ? FileIdentity::ofOpened(descriptor.get()) : std::nullopt;
    if (!opened || !path) {
        return processError(ClientProcessError::unreadableExecutable,
                            "The client executable could not be opened.");
    }
    return ClientExecutable{std::move(descriptor), std::move(*path), *opened};
}

namespace {

// Without openat2 the path is walked one name at a time from the client's root and no
// symbolic link is followed at all: stricter than openat2's resolution inside the root, and
// enough for the paths admission reads, which the kernel already gave with links resolved.
Result<FileDescriptor> openByWalking(int root, const std::string& path, int flags) {
    std::vector<std::string> names;
    // "/app/bin/x" gives app, bin and x: the empty piece before the first slash is dropped, and
    // the last piece ends at the string's size, which moves start past it and stops the loop.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (const std::string name = path.substr(start, slash - start);
            !name.empty() && name != ".") {
            names.push_back(name);
        }
        start = slash + 1;
    }
    // A ".." could climb from the client's root into the directories above it, so it is refused
    // rather than resolved. A path such as "/" leaves no name to open.
    if (names.empty() || std::ranges::find(names, "..") != names.end()) {
        return posixError(EINVAL, path + " could not be opened in the client's file system");
    }
    // The walk closes each directory as it moves on, so it starts from a duplicate and leaves the
    // caller's root open.
    FileDescriptor directory(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (std::size_t index = 0; directory.valid() && index + 1 < names.size(); ++index) {
        // O_PATH with O_NOFOLLOW alone would open a symbolic link itself; O_DIRECTORY makes that
        // fail. The new directory is opened before reset lets go of the old one.
        directory.reset(::openat(directory.get(), names[index].c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    FileDescriptor file(directory.valid()
                            ? ::openat(directory.get(), names.back().c_str(), flags | O_NOFOLLOW)
                            : -1);
    if (!file.valid()) {
        return posixError(errno, path + " could not be opened in the client's file system");
    }
    return file;
}

} // namespace

Result<FileDescriptor> ClientProcess::openInRoot(const std::string& path) const {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Fields left unset must be zero, or the kernel rejects the call.
    open_how how{};
    how.flags = flags;
    // Absolute paths, absolute links and ".." are all resolved as if root_ were "/", and links of
    // the /proc kind, which jump straight to a file, are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how);
    // A seccomp filter that cannot look into openat2's flags answers ENOSYS: systemd's
    // RestrictSUIDSGID=yes, which the user unit sets, does.
    if (opened < 0 && errno == ENOSYS) {
        return openByWalking(root_.get(), path, flags);
    }
    if (opened < 0) {
        return posixError(errno, path + " could not be opened in the client's file system");
    }
    return FileDescriptor(static_cast<int>(opened));
}

Result<std::string> ClientProcess::readInRoot(const std::string& path, std::size_t limit) const {
    const auto file = openInRoot(path);
    if (!file) {
        return fail(file.error());
    }
    struct stat status = {};
    // The type is checked on the open descriptor, so it holds for the very file read below,
    // whatever the path leads to by then.
    if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return processError(ClientProcessError::notARegularFile,
                            path + " is not a regular file in the client's file system.");
    }
    // The one extra byte tells a full file from a larger one: with a limit of 4096, a file of 4096
    // bytes passes and a larger one yields 4097 and is refused.
    std::string text = readSmallText(file->get(), limit + 1);
    if (text.size() > limit) {
        return processError(ClientProcessError::tooLarge,
                            path + " is larger than " + std::to_string(limit) + " bytes.");
    }
    return text;
}

std::optional<pid_t> ClientProcess::tracer() const {
    const int tasks = ::openat(procDirectory_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) {
        return std::nullopt;
    }
    // The directory stream owns the descriptor from here on.
    const std::unique_ptr<DIR, DirectoryClose> threads(::fdopendir(tasks));
    // When fdopendir fails it has not taken the descriptor, which must then be closed by hand.
    if (!threads) {
        ::close(tasks);
        return std::nullopt;
    }
    // Each thread has a tracer of its own: one traced worker can drive the whole process.
    while (const dirent* entry = ::readdir(threads.get())) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::optional<pid_t> threadTracer =
            tracerOf(::dirfd(threads.get()), std::string(entry->d_name) + "/status");
        // The first traced or unreadable thread settles the answer: tracers 0, 0, 812 give 812,
        // and an unreadable thread gives nullopt, which must not be mistaken for 0.
        if (!threadTracer || *threadTracer != 0) {
            return threadTracer;
        }
    }
    return pid_t{0};
}

bool ClientProcess::stillRunning() const {
    // Signal 0 delivers nothing and only tests whether the process can still be signalled; any
    // failure counts as not running.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) != 0) {
        return false;
    }
    const FileDescriptor stat(::openat(procDirectory_.get(), "stat", O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) {
        return false;
    }
    // The state follows the command name, which may itself hold ") ".
    const std::string text = readSmallText(stat.get(), statLimit);
    // In "42 (a) b) S 1" the last ") " stands before S, the state; a search from the front would
    // stop inside the name and read b.
    const std::size_t nameEnd = text.rfind(") ");
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size()) {
        return false;
    }
    const char state = text[nameEnd + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

AdmittedClient ClientProcess::admitted() && {
    // The pidfd moves into the client first, and the sender is then made from its new owner, since
    // pidfd_ no longer holds it.
    AdmittedClient client{std::move(pidfd_), {}};
    client.sender = FrameTransfer::Sender::of(pid_, client.pidfd.get());
    return client;
}

} // namespace ondrik
