#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "service/FrameCodec.h"
#include "service/FrameTransfer.h"
#include "service/RequestByteBudget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ondrik {

class JsonWriter;

// The connector's half of the frames: requests in, the ready frame and replies out.

enum class FrameReadStatus {
    frame,
    endOfStream,
    tooLarge,
    timedOut,
    failed,
    foreignSender,
    overBudget,
    clientExited
};

struct FrameReadResult {
    FrameReadStatus status = FrameReadStatus::failed;
    SecureBytes body;
    std::uint32_t announcedLength = 0;
    // What the body takes of the shared budget, until this result is gone.
    RequestByteBudget::Hold hold;
};

// Waits without limit for the first byte of a frame (an idle connection may wait), then requires
// the rest of the frame within stallTimeout; a clean close before the first byte is endOfStream.
// A length above maximumLength is refused before any of the body is read. The announced length
// is then taken from budget (when there is one), waiting for room until the frame's stall limit
// (overBudget when none came, or the connection ended meanwhile); the body itself grows only
// with the bytes that actually arrive.
// With requiredSender, every byte must come from that process while it runs (the socket passes
// credentials, SO_PASSCRED, and pidfds, SO_PASSPIDFD): any other writer, or descriptors sent
// along, is foreignSender, and the process's exit ends the wait with clientExited.
FrameReadResult readRequestFrame(int descriptor, std::size_t maximumLength,
                                 std::chrono::milliseconds stallTimeout,
                                 const FrameTransfer::Sender* requiredSender = nullptr,
                                 RequestByteBudget* budget = nullptr);

// The frame that lets an admitted client speak; a client that spoke before it is not answered,
// so bytes written before a signed program was exec'd never count as that program's.
bool writeReadyFrame(int descriptor, std::chrono::milliseconds timeout);

// Sends with MSG_NOSIGNAL so a vanished client never raises SIGPIPE; false when the peer is gone
// or the send times out. A reply of kind none carries no bytes, whatever is passed.
bool writeReplyFrame(int descriptor, ReplyKind kind, std::span<const std::uint8_t> bytes,
                     std::chrono::milliseconds timeout);

// {"domain":…,"code":…,"description":…,"errorCode":…}, the bytes of an error reply.
SecureBytes errorObject(const Error& error);
void writeErrorObject(JsonWriter& writer, const Error& error);

} // namespace ondrik
