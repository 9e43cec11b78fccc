#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace ondrik {

// A connection belongs to the process that opened it. Were the client's end shared, a process
// that never passed admission (a child forked before the connecting process exec'd a signed
// program, say) could speak on a connection admitted for another.
namespace ConnectionBinding {

inline constexpr const char* errorDomain = "ConnectionBinding";

// The inode of the socket at the other end of a connected Unix socket, from the kernel's
// socket diagnostics.
Result<std::uint32_t> peerSocketInode(int connection);

// Processes of this user whose descriptor tables hold the socket inode. A process whose
// table cannot be read (one that is not dumpable) is not listed.
std::vector<pid_t> holdersOf(std::uint32_t socketInode);

// The client process must hold the client's end of connection, and nothing else of this user.
Result<void> requireSoleHolder(int connection, pid_t client);

} // namespace ConnectionBinding
} // namespace ondrik
