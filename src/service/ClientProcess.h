#pragma once

#include "platform/FileDescriptor.h"
#include "platform/FileIdentity.h"
#include "platform/Result.h"
#include "service/FrameTransfer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ondrik {

enum class ClientProcessError : std::int64_t {
    unknownPeer = 1,
    unpinnable = 2,
    unreadableProcess = 3,
    unreadableExecutable = 4,
    notARegularFile = 5,
    tooLarge = 6,
};

// The running image of a client process, the path that process itself knows it by, and what
// the file was when it was opened.
struct ClientExecutable {
    FileDescriptor descriptor;
    std::string path;
    FileIdentity opened;
};

// The process a connection was admitted for, held by its pidfd for the connection's whole life:
// its number names it only while it runs.
struct AdmittedClient {
    FileDescriptor pidfd;
    // Borrows pidfd.
    FrameTransfer::Sender sender;
};

// The process at the other end of an accepted connection, pinned by a pidfd so a recycled pid
// cannot stand in for it, and read through its own root: a sandboxed client's /app is not ours.
class ClientProcess {
public:
    static constexpr const char* errorDomain = "ClientProcess";

    // Fails when the peer's credentials cannot be read or its process cannot be pinned.
    static Result<ClientProcess> pin(int connection);

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }

    Result<ClientExecutable> openExecutable() const;
    // A file by a path of the process's own file system; every symbolic link on the way
    // resolves inside its root, or, where openat2 is refused, is not followed at all. A
    // missing file is the POSIX error ENOENT.
    Result<FileDescriptor> openInRoot(const std::string& path) const;
    // The whole of a small regular file found the same way; one larger than limit is refused.
    Result<std::string> readInRoot(const std::string& path, std::size_t limit) const;
    // The pid of whatever traces any thread of the process (0 for none); nothing when a thread's
    // state cannot be read.
    std::optional<pid_t> tracer() const;
    // Whatever was read above describes the pinned process only if this still holds after: the
    // pidfd still names a process, and it has not exited (a zombie still takes signals).
    bool stillRunning() const;
    // Ends the pinning: the pidfd goes to the connection it was admitted for.
    AdmittedClient admitted() &&;

private:
    ClientProcess(pid_t pid, uid_t uid, FileDescriptor pidfd)
        : pid_(pid), uid_(uid), pidfd_(std::move(pidfd)) {}

    pid_t pid_;
    uid_t uid_;
    FileDescriptor pidfd_;
    // /proc/<pid> and the process's root, opened after the pidfd so the pidfd vouches for them.
    FileDescriptor procDirectory_;
    FileDescriptor root_;
};

} // namespace ondrik
