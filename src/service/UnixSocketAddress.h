#pragma once

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace ondrik {

// The address of a Unix socket at a path of any length. sun_path holds 107
// bytes, less than a container under a long home folder or runtime directory
// needs; a longer path is reached through an open descriptor of its directory
// (/proc/self/fd/N/name), which lives as long as the address.
class UnixSocketAddress {
public:
    static Result<UnixSocketAddress> forPath(const std::string& path);

    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t length() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    FileDescriptor directory_;
};

} // namespace ondrik
