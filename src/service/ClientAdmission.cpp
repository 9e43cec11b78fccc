#include "service/ClientAdmission.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace ondrik {

namespace {

// Debian 12's headers predate it; kernels without it answer ENOPROTOOPT.
constexpr int peerPidfdOption = 77;
constexpr std::size_t verifiedCapacity = 64;
constexpr std::string_view deletedMarker = " (deleted)";

Error admissionError(ClientAdmissionError code, std::string message) {
    return Error{ClientAdmission::errorDomain, static_cast<std::int64_t>(code), std::move(message)};
}

Result<ucred> peerCredentials(int connection) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0) {
        return fail(admissionError(ClientAdmissionError::unknownPeer,
                                   "The client's credentials could not be read."));
    }
    return credentials;
}

// The socket's own pidfd names the process that connected even if it has since exited;
// pidfd_open by pid is the fallback for kernels that lack it.
Result<FileDescriptor> pinProcess(int connection, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(connection, SOL_SOCKET, peerPidfdOption, &pidfd, &length) == 0 && pidfd >= 0) {
        return FileDescriptor(pidfd);
    }
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0) {
        return fail(admissionError(ClientAdmissionError::unpinnable,
                                   "The client process could not be pinned."));
    }
    return FileDescriptor(static_cast<int>(opened));
}

bool isStillRunning(const FileDescriptor& pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

struct RunningExecutable {
    FileDescriptor descriptor;
    std::string path;
};

// Descriptor and path are taken back to back, so both describe the image the pid ran
// when the pidfd is later found still alive.
Result<RunningExecutable> openRunningExecutable(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    FileDescriptor descriptor(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<std::string> path = readLink(link);
    if (!descriptor.valid() || !path) {
        return fail(admissionError(ClientAdmissionError::unreadableExecutable,
                                   "The client executable could not be opened."));
    }
    return RunningExecutable{std::move(descriptor), std::move(*path)};
}

} // namespace

ClientAdmission::ClientAdmission(ClientRequirement requirement)
    : requirement_(std::move(requirement)) {}

Result<void> ClientAdmission::admit(int connection) {
    const auto credentials = peerCredentials(connection);
    if (!credentials) {
        return fail(credentials.error());
    }
    if (credentials->uid != ::geteuid()) {
        return fail(
            admissionError(ClientAdmissionError::anotherUser, "The client runs as another user."));
    }
    const auto pidfd = pinProcess(connection, credentials->pid);
    if (!pidfd) {
        return fail(pidfd.error());
    }
    const auto executable = openRunningExecutable(credentials->pid);
    if (!executable) {
        return fail(executable.error());
    }
    // A recycled pid would have let /proc show another program; the pidfd still names ours.
    if (!isStillRunning(*pidfd)) {
        return fail(admissionError(ClientAdmissionError::exitedDuringAdmission,
                                   "The client process exited during admission."));
    }
    if (executable->path.ends_with(deletedMarker)) {
        return fail(admissionError(ClientAdmissionError::deletedExecutable,
                                   "The client executable was deleted after it started."));
    }
    return verifyOnce(executable->descriptor.get(),
                      executable->path + CodeSignature::signatureSuffix);
}

Result<void> ClientAdmission::verifyOnce(int executableDescriptor,
                                         const std::string& signaturePath) {
    struct stat status {};
    if (::fstat(executableDescriptor, &status) != 0) {
        return fail(admissionError(ClientAdmissionError::unreadableExecutable,
                                   "The client executable could not be opened."));
    }
    const FileIdentity identity{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec,
                                status.st_ctim.tv_nsec};
    if (isVerified(identity)) {
        return {};
    }
    const auto verified =
        CodeSignature::verifyExecutable(executableDescriptor, signaturePath, requirement_);
    if (!verified) {
        return fail(admissionError(ClientAdmissionError::invalidSignature,
                                   "The client executable carries no valid signature: " +
                                       verified.error().message));
    }
    rememberVerified(identity);
    return {};
}

bool ClientAdmission::isVerified(const FileIdentity& identity) {
    const std::lock_guard lock(verifiedMutex_);
    return std::find(verified_.begin(), verified_.end(), identity) != verified_.end();
}

// Clients are few, so a full cache means churn; starting over keeps it bounded and simple.
void ClientAdmission::rememberVerified(const FileIdentity& identity) {
    const std::lock_guard lock(verifiedMutex_);
    if (verified_.size() >= verifiedCapacity) {
        verified_.clear();
    }
    verified_.push_back(identity);
}

} // namespace ondrik
