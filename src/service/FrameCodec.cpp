#include "service/FrameCodec.h"

#include "protocol/ConnectorError.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/JsonWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>

namespace ondrik {

namespace {

using Clock = std::chrono::steady_clock;
// Empty when the wait has no limit.
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t lengthFieldSize = 4;
constexpr const char* posixDomain = "POSIX";

enum class Readiness { ready, timedOut, failed };
enum class Transfer { complete, closed, timedOut, failed, foreignSender };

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

// MSG_DONTWAIT keeps a blocking descriptor from outliving the deadline inside recv.
Transfer receiveExactly(int descriptor, std::span<std::uint8_t> buffer, const Deadline& deadline,
                        const std::optional<pid_t>& sender = std::nullopt) {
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

// A reply's one allocation, at the size already checked against the maximum; left unfilled,
// since the read that follows writes every byte.
bool allocate(SecureBytes& body, std::size_t length) {
    try {
        body.appendSpace(length);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The first step of a request body; each further step doubles what has arrived.
constexpr std::size_t firstBodyStep = std::size_t{64} * 1024;

// An announced length costs nothing until its bytes come: the body grows by steps no larger
// than what has arrived, so memory follows what the client sent, not what it claimed.
Transfer receiveBody(int descriptor, std::size_t length, FrameReadResult& result,
                     const Deadline& deadline, const std::optional<pid_t>& sender) {
    SecureBytes& body = result.body;
    while (body.size() < length) {
        const std::size_t step =
            std::min(length - body.size(), std::max(firstBodyStep, body.size()));
        if (!result.hold.growTo(body.size() + step)) {
            result.status = FrameReadStatus::overBudget;
            return Transfer::failed;
        }
        std::span<std::uint8_t> room;
        try {
            body.reserve(body.size() + step);
            room = body.appendSpace(step);
        } catch (const std::bad_alloc&) {
            return Transfer::failed;
        }
        if (const Transfer received = receiveExactly(descriptor, room, deadline, sender);
            received != Transfer::complete) {
            return received;
        }
    }
    return Transfer::complete;
}

FrameReadStatus statusAfter(Transfer transfer, bool frameStarted) {
    switch (transfer) {
    case Transfer::complete:
        return FrameReadStatus::frame;
    case Transfer::closed:
        return frameStarted ? FrameReadStatus::failed : FrameReadStatus::endOfStream;
    case Transfer::timedOut:
        return FrameReadStatus::timedOut;
    case Transfer::foreignSender:
        return FrameReadStatus::foreignSender;
    case Transfer::failed:
        break;
    }
    return FrameReadStatus::failed;
}

Failure posixFailure(int code) {
    return fail(Error{posixDomain, code, std::generic_category().message(code)});
}

Failure failureAfter(Transfer transfer) {
    switch (transfer) {
    case Transfer::closed:
        return posixFailure(ECONNRESET);
    case Transfer::timedOut:
        return posixFailure(ETIMEDOUT);
    case Transfer::complete:
    case Transfer::failed:
    case Transfer::foreignSender:
        break;
    }
    return posixFailure(EIO);
}

bool validReplyKind(std::uint8_t kind) {
    return kind <= static_cast<std::uint8_t>(ReplyKind::error);
}

} // namespace

FrameReadResult readRequestFrame(int descriptor, std::size_t maximumLength,
                                 std::chrono::milliseconds stallTimeout,
                                 std::optional<pid_t> requiredSender, RequestByteBudget* budget) {
    FrameReadResult result;
    result.hold = RequestByteBudget::Hold(budget);
    std::array<std::uint8_t, lengthFieldSize> header{};
    const Transfer first =
        receiveExactly(descriptor, std::span(header).first(1), std::nullopt, requiredSender);
    if (first != Transfer::complete) {
        result.status = statusAfter(first, false);
        return result;
    }
    const Deadline deadline = Clock::now() + stallTimeout;
    const Transfer rest =
        receiveExactly(descriptor, std::span(header).subspan(1), deadline, requiredSender);
    if (rest != Transfer::complete) {
        result.status = statusAfter(rest, true);
        return result;
    }
    result.announcedLength = decodeLength(header);
    if (result.announcedLength > maximumLength) {
        result.status = FrameReadStatus::tooLarge;
        return result;
    }
    const Transfer body =
        receiveBody(descriptor, result.announcedLength, result, deadline, requiredSender);
    if (result.status != FrameReadStatus::overBudget) {
        result.status = statusAfter(body, true);
    }
    if (result.status != FrameReadStatus::frame) {
        result.body = SecureBytes();
        result.hold = RequestByteBudget::Hold();
    }
    return result;
}

bool writeReplyFrame(int descriptor, ReplyKind kind, std::span<const std::uint8_t> bytes,
                     std::chrono::milliseconds timeout) {
    const auto payload = kind == ReplyKind::none || kind == ReplyKind::ready
                             ? std::span<const std::uint8_t>()
                             : bytes;
    if (payload.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    std::array<std::uint8_t, lengthFieldSize + 1> header{};
    encodeLength(static_cast<std::uint32_t>(payload.size() + 1),
                 std::span(header).first<lengthFieldSize>());
    header.back() = static_cast<std::uint8_t>(kind);
    const Deadline deadline = Clock::now() + timeout;
    return sendExactly(descriptor, header, deadline) && sendExactly(descriptor, payload, deadline);
}

bool writeReadyFrame(int descriptor, std::chrono::milliseconds timeout) {
    return writeReplyFrame(descriptor, ReplyKind::ready, {}, timeout);
}

Result<void> readReadyFrame(int descriptor, std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    std::array<std::uint8_t, lengthFieldSize + 1> frame{};
    if (const Transfer received = receiveExactly(descriptor, frame, deadline);
        received != Transfer::complete) {
        return failureAfter(received);
    }
    if (decodeLength(std::span(frame).first<lengthFieldSize>()) != 1 ||
        frame.back() != static_cast<std::uint8_t>(ReplyKind::ready)) {
        return ConnectorError::invalidResponse();
    }
    return {};
}

bool writeRequestFrame(int descriptor, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    std::array<std::uint8_t, lengthFieldSize> header{};
    encodeLength(static_cast<std::uint32_t>(bytes.size()), header);
    const Deadline deadline = Clock::now() + timeout;
    return sendExactly(descriptor, header, deadline) && sendExactly(descriptor, bytes, deadline);
}

// The kind byte is read only once the length shows there is one, so a bare zero length is
// refused at once instead of waiting out the time-out.
Result<ReplyFrame> readReplyFrame(int descriptor, std::size_t maximumLength,
                                  std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    std::array<std::uint8_t, lengthFieldSize> header{};
    if (const Transfer received = receiveExactly(descriptor, header, deadline);
        received != Transfer::complete) {
        return failureAfter(received);
    }
    const std::uint32_t length = decodeLength(header);
    if (length == 0) {
        return ConnectorError::invalidResponse();
    }
    const std::size_t byteCount = length - 1U;
    if (byteCount > maximumLength) {
        return ConnectorError::responseTooLarge();
    }
    std::uint8_t kind = 0;
    if (const Transfer received = receiveExactly(descriptor, std::span(&kind, 1), deadline);
        received != Transfer::complete) {
        return failureAfter(received);
    }
    if (!validReplyKind(kind) ||
        (kind == static_cast<std::uint8_t>(ReplyKind::none) && byteCount != 0)) {
        return ConnectorError::invalidResponse();
    }
    ReplyFrame reply{static_cast<ReplyKind>(kind), SecureBytes()};
    if (!allocate(reply.bytes, byteCount)) {
        return posixFailure(ENOMEM);
    }
    if (const Transfer received =
            receiveExactly(descriptor, std::span(reply.bytes.data(), reply.bytes.size()), deadline);
        received != Transfer::complete) {
        return failureAfter(received);
    }
    return reply;
}

SecureBytes errorObject(const Error& error) {
    SecureBytes json;
    JsonWriter writer(json);
    writeErrorObject(writer, error);
    return json;
}

void writeErrorObject(JsonWriter& writer, const Error& error) {
    writer.beginObject();
    writer.key("domain");
    writer.string(error.domain);
    writer.key("code");
    writer.integer(error.code);
    writer.key("description");
    writer.string(error.message);
    writer.key("errorCode");
    writer.string(ConnectorErrorCodes::nameOf(ConnectorErrorCodes::of(error)));
    writer.endObject();
}

} // namespace ondrik
