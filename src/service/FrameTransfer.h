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

enum class Transfer { complete, closed, timedOut, failed, foreignSender, senderExited };

// The one process whose bytes a connection may carry, as its admission found it.
struct Sender {
    pid_t pid = 0;
    // Its pidfd (borrowed), polled with the socket: the connection ends once the process exits.
    int pidfd = -1;
    // Where pidfds are files of pidfs, no two processes ever share an inode, so the writer's own
    // pidfd, passed with each read (SO_PASSPIDFD), names it beyond doubt; 0 elsewhere.
    ino_t pidfdInode = 0;

    static Sender of(pid_t pid, int pidfd);
};

bool hasExited(const Sender& sender);

// With sender, every byte must come from that process (the socket passes credentials, and the
// writer's pidfd where the kernel can) while it still runs: any other writer, or descriptors
// sent along, is foreignSender; bytes once it has exited are senderExited.
Transfer receiveExactly(int descriptor, std::span<std::uint8_t> buffer, const Deadline& deadline,
                        const Sender* sender = nullptr);

bool sendExactly(int descriptor, std::span<const std::uint8_t> bytes, const Deadline& deadline);

void encodeLength(std::uint32_t length, std::span<std::uint8_t, lengthFieldSize> field);
std::uint32_t decodeLength(std::span<const std::uint8_t, lengthFieldSize> field);

} // namespace ondrik::FrameTransfer
