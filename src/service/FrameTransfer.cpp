#include "service/FrameTransfer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/socket.h>

namespace ondrik::FrameTransfer {

namespace {

enum class Readiness { ready, timedOut, failed };

// Rounded up, so a wait never ends before its deadline.
int pollTimeout(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        remaining.count(), 0, std::numeric_limits<int>::max()));
}

// A hang-up or error counts as ready: the following recv or send tells which it was.
Readiness awaitReady(int descriptor, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready > 0) {
            return (entry.revents & POLLNVAL) != 0 ? Readiness::failed : Readiness::ready;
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
    return readiness == Readiness::timedOut ? Transfer::timedOut : Transfer::failed;
}

// Only the credentials fit the control buffer, so descriptors a client sends along are cut
// off (and closed by the kernel), never installed here.
bool sentOnlyBy(msghdr& message, pid_t sender) {
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        return false;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET ||
        header->cmsg_type != SCM_CREDENTIALS || header->cmsg_len != CMSG_LEN(sizeof(ucred))) {
        return false;
    }
    ucred credentials{};
    std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
    return credentials.pid == sender;
}

// With credentials passing on, the kernel never joins the bytes of two writers in one read and
// names each read's writer, so a process that merely holds a copy of the client's end cannot
// speak on a connection admitted for another.
ssize_t receiveChecked(int descriptor, std::span<std::uint8_t> buffer,
                       const std::optional<pid_t>& sender, bool& foreign) {
    if (!sender) {
        return ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
    }
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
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
                        const std::optional<pid_t>& sender) {
    std::size_t received = 0;
    while (received < buffer.size()) {
        const Readiness readiness = awaitReady(descriptor, POLLIN, deadline);
        if (readiness != Readiness::ready) {
            return transferAfter(readiness);
        }
        bool foreign = false;
        const ssize_t count = receiveChecked(descriptor, buffer.subspan(received), sender, foreign);
        if (foreign) {
            return Transfer::foreignSender;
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
