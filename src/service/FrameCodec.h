#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorLimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ondrik {

// The client's half of the frames: requests out, the connector's ready frame and replies in.

// ready is the connector's first frame on a connection, sent once the client is admitted.
enum class ReplyKind : std::uint8_t { none = 0, response = 1, error = 2, ready = 3 };

struct ReplyFrame {
    ReplyKind kind = ReplyKind::none;
    SecureBytes bytes;
};

// Waits for the connector's ready frame; any other frame is invalidResponse, a connection
// closed or silent meanwhile a POSIX error (ECONNRESET, ETIMEDOUT).
Result<void> readReadyFrame(int descriptor, std::chrono::milliseconds timeout);

bool writeRequestFrame(int descriptor, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds timeout);

// The whole reply must arrive within timeout; a malformed reply is invalidResponse, one longer
// than maximumLength is responseTooLarge, and a broken connection is a POSIX error.
Result<ReplyFrame> readReplyFrame(int descriptor, std::size_t maximumLength,
                                  std::chrono::milliseconds timeout);

// What the connector's error frame says of a request it refused before reading it.
struct ErrorFrame {
    std::string description;
    std::string errorCode;
};

// nullopt when the frame's bytes say neither.
std::optional<ErrorFrame> readErrorFrame(const SecureBytes& bytes);

} // namespace ondrik
