/*
 * Moves single frames over a connected socket for the client. A frame is a four-byte big-endian
 * length and what it counts: the bare request going out, a kind byte and a body coming in. Each
 * function that touches the socket fixes one deadline at its start and hands it to every transfer,
 * so a peer that trickles bytes cannot stretch the time-out. After a failure the stream may stand
 * in the middle of a frame and nothing here finds the next one, so the connection cannot be used
 * further.
 */
#include "service/FrameCodec.h"

#include "protocol/ConnectorError.h"
#include "protocol/JsonObjectReader.h"
#include "service/FrameTransfer.h"

#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

namespace ondrik {

namespace {

using namespace FrameTransfer;

constexpr const char* posixDomain = "POSIX";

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

Failure posixFailure(int code) {
    return fail(Error{posixDomain, code, std::generic_category().message(code)});
}

// Must not be given complete, which would come out as EIO like a real failure. The two sender
// verdicts need a Sender, which no call here passes, so they share EIO as well.
Failure failureAfter(Transfer transfer) {
    switch (transfer) {
    case Transfer::closed:
        return posixFailure(ECONNRESET);
    case Transfer::timedOut:
        return posixFailure(ETIMEDOUT);
    case Transfer::complete:
    case Transfer::failed:
    case Transfer::foreignSender:
    case Transfer::senderExited:
        break;
    }
    return posixFailure(EIO);
}

// Relies on none, response and error being 0, 1 and 2. Since ready is 3, a ready frame in a
// reply's place is refused.
bool validReplyKind(std::uint8_t kind) {
    return kind <= static_cast<std::uint8_t>(ReplyKind::error);
}

} // namespace

Result<void> readReadyFrame(int descriptor, std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    std::array<std::uint8_t, lengthFieldSize + 1> frame{};
    if (const Transfer received = receiveExactly(descriptor, frame, deadline);
        received != Transfer::complete) {
        return failureAfter(received);
    }
    // The length counts the kind byte, so the one accepted frame is 0, 0, 0, 1, 3.
    if (decodeLength(std::span(frame).first<lengthFieldSize>()) != 1 ||
        frame.back() != static_cast<std::uint8_t>(ReplyKind::ready)) {
        return ConnectorError::invalidResponse();
    }
    return {};
}

bool writeRequestFrame(int descriptor, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout) {
    // The cast below would wrap a larger size: 4294967296 bytes would be announced as 0.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    std::array<std::uint8_t, lengthFieldSize> header{};
    encodeLength(static_cast<std::uint32_t>(bytes.size()), header);
    const Deadline deadline = Clock::now() + timeout;
    // False may also mean that part of the frame went out.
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
    // The maximum bounds the body without its kind byte: with 1000, a length of 1001 passes and
    // 1002 is refused before anything is allocated.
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

std::optional<ErrorFrame> readErrorFrame(const SecureBytes& bytes) {
    const auto object = parseJsonObject(bytes.view(), "error");
    if (!object) {
        return std::nullopt;
    }
    JsonObjectReader reader(*object, "error");
    auto description = reader.optionalString("description");
    auto errorCode = reader.optionalString("errorCode");
    // Either text is enough; the missing one becomes an empty string.
    if (!description && !errorCode) {
        return std::nullopt;
    }
    return ErrorFrame{std::move(description).value_or(""), std::move(errorCode).value_or("")};
}

} // namespace ondrik
