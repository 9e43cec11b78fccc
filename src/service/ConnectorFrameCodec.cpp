#include "service/ConnectorFrameCodec.h"

#include "protocol/ConnectorErrorCode.h"
#include "protocol/JsonWriter.h"
#include "service/FrameTransfer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <poll.h>

namespace ondrik {

namespace {

using namespace FrameTransfer;

// The first step of a request body; each further step doubles what has arrived.
constexpr std::size_t firstBodyStep = std::size_t{64} * 1024;

// How often a frame waiting for room looks whether its connection ended meanwhile.
constexpr auto roomCheckInterval = std::chrono::milliseconds(50);

// The peer hung up, the connection was shut down to end it, or the client exited.
bool connectionEnded(int descriptor, const Sender* sender) {
    std::array<pollfd, 2> entries{{{descriptor, POLLRDHUP, 0}, {-1, POLLIN, 0}}};
    if (sender != nullptr) {
        entries[1].fd = sender->pidfd;
    }
    return ::poll(entries.data(), entries.size(), 0) != 0;
}

// The whole announced length is taken before any of the body is read, so frames that wait for
// room hold none and never wait on each other; their clients wait in their sends meanwhile.
Transfer awaitRoom(int descriptor, std::size_t length, FrameReadResult& result,
                   const Deadline& deadline, const Sender* sender) {
    while (!result.hold.growWithin(length, roomCheckInterval)) {
        if (connectionEnded(descriptor, sender)) {
            return Transfer::closed;
        }
        if (Clock::now() >= *deadline) {
            result.status = FrameReadStatus::overBudget;
            return Transfer::failed;
        }
    }
    return Transfer::complete;
}

// Memory follows what the client sent, not what it claimed: the body takes the bytes by steps
// no larger than what has arrived. Its room is reserved at once, so it is never copied as it
// grows; a large block's pages are only backed once bytes arrive in them.
Transfer receiveBody(int descriptor, std::size_t length, FrameReadResult& result,
                     const Deadline& deadline, const Sender* sender) {
    SecureBytes& body = result.body;
    if (const Transfer room = awaitRoom(descriptor, length, result, deadline, sender);
        room != Transfer::complete) {
        return room;
    }
    try {
        body.reserve(length);
    } catch (const std::bad_alloc&) {
        return Transfer::failed;
    }
    while (body.size() < length) {
        const std::size_t step =
            std::min(length - body.size(), std::max(firstBodyStep, body.size()));
        if (const Transfer received =
                receiveExactly(descriptor, body.appendSpace(step), deadline, sender);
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
    case Transfer::senderExited:
        return FrameReadStatus::clientExited;
    case Transfer::failed:
        break;
    }
    return FrameReadStatus::failed;
}

} // namespace

FrameReadResult readRequestFrame(int descriptor, std::size_t maximumLength,
                                 std::chrono::milliseconds stallTimeout,
                                 const Sender* requiredSender, RequestByteBudget* budget) {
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
