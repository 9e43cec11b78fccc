/*
 * Builds a Unix socket address even for paths longer than sun_path holds, by reaching the
 * directory through an open descriptor.
 */
#include "service/UnixSocketAddress.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace ondrik {

namespace {

Error addressError(int code, const std::string& path, const char* problem) {
    return Error{"POSIX", code, "The socket path " + path + " " + problem};
}

bool fits(const std::string& path, const sockaddr_un& address) {
    // Strictly less, to leave room for the closing null; a null inside the path would cut it
    // short.
    return !path.empty() && path.size() < sizeof address.sun_path &&
           path.find('\0') == std::string::npos;
}

} // namespace

Result<UnixSocketAddress> UnixSocketAddress::forPath(const std::string& path) {
    UnixSocketAddress result;
    result.address_.sun_family = AF_UNIX;
    std::string reachable = path;
    if (!fits(path, result.address_)) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return fail(addressError(ENAMETOOLONG, path, "is too long"));
        }
        const std::string directory = path.substr(0, slash);
        // Kept in the result because the shortened path names this descriptor and works only while
        // it is open.
        result.directory_ =
            FileDescriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!result.directory_.valid()) {
            return fail(addressError(errno, path, "has no reachable directory"));
        }
        // With descriptor 7, "/some/long/folder/a.sock" becomes "/proc/self/fd/7/a.sock", so only
        // the last name still counts towards the limit.
        reachable = "/proc/self/fd/" + std::to_string(result.directory_.get()) + path.substr(slash);
        if (!fits(reachable, result.address_)) {
            return fail(addressError(ENAMETOOLONG, path, "has a name that is too long"));
        }
    }
    std::memcpy(result.address_.sun_path, reachable.c_str(), reachable.size() + 1);
    return result;
}

} // namespace ondrik
