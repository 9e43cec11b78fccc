#include "service/FrameTransfer.h"

#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ondrik::FrameTransfer {

namespace {

enum class Readiness { ready, timedOut, failed, senderExited };

// Debian 12's headers predate them; older kernels refuse the option and never pass the cmsg.
constexpr int scmPidfd = 0x04;
constexpr unsigned long pidfsMagic = 0x50494446;

// Rounded up, so a wait never ends before its deadline.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        remaining.count(), 0, std::numeric_limits<int>::max()));
}

// A client that closed and then exited is an ordinary end, not one to report.
Readiness afterExit(int descriptor) {
    std::uint8_t next = 0;
    return ::recv(descriptor, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? Readiness::ready
                                                                      : Readiness::senderExited;
}

// A hang-up or error counts as ready: the following recv or send tells which it was.
Readiness awaitReady(int descriptor, short events, const Deadline& deadline,
                     const Sender* sender = nullptr) {
    for (;;) {
        std::array<pollfd, 2> entries{{{descriptor, events, 0}, {-1, POLLIN, 0}}};
        if (sender != nullptr) {
            entries[1].fd = sender->pidfd;
        }
        const int ready = ::poll(entries.data(), entries.size(), pollTimeout(deadline));
        if (ready > 0 && entries[1].revents != 0) {
            return afterExit(descriptor);
        }
        if (ready > 0) {
            return (entries[0].revents & POLLNVAL) != 0 ? Readiness::failed : Readiness::ready;
        }
        if (ready == 0) {
            return Readiness::timedOut;
        }
        if (errno != EINTR) {
            return Readiness::failed;
        }
    }
}

bool isTransient(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

Transfer transferAfter(Readiness readiness) {
    switch (readiness) {
    case Readiness::timedOut:
        return Transfer::timedOut;
    case Readiness::senderExited:
        return Transfer::senderExited;
    case Readiness::ready:
    case Readiness::failed:
        break;
    }
    return Transfer::failed;
}

// What the kernel said of one read's writer. Every descriptor it installed is closed here,
// whatever the verdict.
struct Writer {
    std::optional<pid_t> pid;
    FileDescriptor pidfd;
    bool pidfdPassed = false;
    bool descriptorsSent = false;
};

Writer writerOf(msghdr& message) {
    Writer writer;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        const std::size_t length = header->cmsg_len - CMSG_LEN(0);
        if (header->cmsg_type == SCM_CREDENTIALS && length == sizeof(ucred)) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            writer.pid = credentials.pid;
        } else if (header->cmsg_type == scmPidfd && length == sizeof(int)) {
            int pidfd = -1;
            std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
            writer.pidfd.reset(pidfd);
            writer.pidfdPassed = true;
        } else if (header->cmsg_type == SCM_RIGHTS) {
            writer.descriptorsSent = true;
            for (std::size_t offset = 0; offset + sizeof(int) <= length; offset += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header) + offset, sizeof passed);
                ::close(passed);
            }
        }
    }
    return writer;
}

bool sameProcess(int pidfd, const Sender& sender) {
    struct stat status = {};
    return pidfd >= 0 && ::fstat(pidfd, &status) == 0 && status.st_ino == sender.pidfdInode;
}

// A pid number alone names the admitted process only while it runs: once it has exited, a new
// process may be given the same number. With pidfs the writer's own pidfd settles it outright;
// bytes queued before the option was set on an adopted socket come without one.
bool sentOnlyBy(msghdr& message, const Sender& sender) {
    const Writer writer = writerOf(message);
    if ((message.msg_flags & MSG_CTRUNC) != 0 || writer.descriptorsSent ||
        writer.pid != sender.pid) {
        return false;
    }
    if (sender.pidfdInode != 0 && writer.pidfdPassed && !sameProcess(writer.pidfd.get(), sender)) {
        return false;
    }
    return !hasExited(sender);
}

// With credentials passing on, the kernel never joins the bytes of two writers in one read and
// names each read's writer, so a process that merely holds a copy of the client's end cannot
// speak on a connection admitted for another. The control buffer has room for the credentials
// and the writer's pidfd only, so descriptors a client sends along are cut off.
ssize_t receiveChecked(int descriptor, std::span<std::uint8_t> buffer, const Sender* sender,
                       bool& foreign) {
    if (sender == nullptr) {
        return ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
    }
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))>
        control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t count = ::recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    foreign = count > 0 && !sentOnlyBy(message, *sender);
    return count;
}

} // namespace

// MSG_DONTWAIT keeps a blocking descriptor from outliving the deadline inside recv.
Transfer receiveExactly(int descriptor, std::span<std::uint8_t> buffer, const Deadline& deadline,
                        const Sender* sender) {
    std::size_t received = 0;
    while (received < buffer.size()) {
        const Readiness readiness = awaitReady(descriptor, POLLIN, deadline, sender);
        if (readiness != Readiness::ready) {
            return transferAfter(readiness);
        }
        bool foreign = false;
        const ssize_t count = receiveChecked(descriptor, buffer.subspan(received), sender, foreign);
        if (foreign) {
            return sender != nullptr && hasExited(*sender) ? Transfer::senderExited
                                                           : Transfer::foreignSender;
        }
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else if (count == 0) {
            return Transfer::closed;
        } else if (!isTransient(errno)) {
            return Transfer::failed;
        }
    }
    return Transfer::complete;
}

// MSG_DONTWAIT because a blocking send of a large reply would wait past the deadline.
bool sendExactly(int descriptor, std::span<const std::uint8_t> bytes, const Deadline& deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (awaitReady(descriptor, POLLOUT, deadline) != Readiness::ready) {
            return false;
        }
        const ssize_t count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
        } else if (!isTransient(errno)) {
            return false;
        }
    }
    return true;
}

// A pidfd turns readable once its process has exited.
bool hasExited(const Sender& sender) {
    pollfd exit{sender.pidfd, POLLIN, 0};
    return sender.pidfd >= 0 && ::poll(&exit, 1, 0) != 0;
}

Sender Sender::of(pid_t pid, int pidfd) {
    Sender sender{pid, pidfd, 0};
    struct statfs filesystem = {};
    struct stat status = {};
    if (::fstatfs(pidfd, &filesystem) == 0 &&
        static_cast<unsigned long>(filesystem.f_type) == pidfsMagic &&
        ::fstat(pidfd, &status) == 0) {
        sender.pidfdInode = status.st_ino;
    }
    return sender;
}

void encodeLength(std::uint32_t length, std::span<std::uint8_t, lengthFieldSize> field) {
    for (std::size_t index = 0; index < lengthFieldSize; ++index) {
        // The span's extent is fixed; cppcheck 2.22 takes it for empty.
        // cppcheck-suppress containerOutOfBounds
        field[index] = static_cast<std::uint8_t>(length >> (8 * (lengthFieldSize - 1 - index)));
    }
}

std::uint32_t decodeLength(std::span<const std::uint8_t, lengthFieldSize> field) {
    std::uint32_t length = 0;
    for (const std::uint8_t byte : field) {
        length = (length << 8) | byte;
    }
    return length;
}

} // namespace ondrik::FrameTransfer
