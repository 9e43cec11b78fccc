#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

// The byte moving under both halves of the frame codec: whole buffers in and out of a socket
// within a deadline, and the big-endian length field that starts every frame.
namespace ondrik::FrameTransfer {

using Clock = std::chrono::steady_clock;
// Empty when the wait has no limit.
using Deadline = std::optional<Clock::time_point>;

inline constexpr std::size_t lengthFieldSize = 4;

enum class Transfer { complete, closed, timedOut, failed, foreignSender };

// With sender, every byte must come from that process (the socket passes credentials) and any
// other writer, or descriptors sent along, is foreignSender.
Transfer receiveExactly(int descriptor, std::span<std::uint8_t> buffer, const Deadline& deadline,
                        const std::optional<pid_t>& sender = std::nullopt);

bool sendExactly(int descriptor, std::span<const std::uint8_t> bytes, const Deadline& deadline);

void encodeLength(std::uint32_t length, std::span<std::uint8_t, lengthFieldSize> field);
std::uint32_t decodeLength(std::span<const std::uint8_t, lengthFieldSize> field);

} // namespace ondrik::FrameTransfer
