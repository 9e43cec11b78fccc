#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

#include <string>
#include <vector>

namespace ondrik {

inline constexpr const char* activationErrorDomain = "ActivationSocket";

// The descriptors a service manager handed this process (LISTEN_PID naming it, LISTEN_FDS
// counting them from descriptor 3), each made close-on-exec. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES leave the environment whatever they held, so no gpg started later takes them
// for its own. Changes the environment: call before any other thread exists.
std::vector<FileDescriptor> takeHandedSockets();

// The one handed descriptor when it is this user's activation socket of container: a listening
// Unix stream socket bound at container/activationSocketName, where a socket of the effective
// user with mode 0600 lies that is the very file it is bound to (where the kernel can tell).
// Anything else is refused with the reason, and every handed descriptor closes.
Result<FileDescriptor> adoptActivationSocket(std::vector<FileDescriptor> handed,
                                             const std::string& container);

} // namespace ondrik
