/*
 * Turns descriptors inherited from a service manager into owned objects, then accepts a single one
 * as the listening socket of a container. The environment is read once and erased, so a second
 * call to the taking function finds nothing. Adoption narrows step by step: kind of socket, bound
 * path, the file at that path, and last the device and inode the kernel reports for the binding.
 * Each refusal carries its reason in an error of one domain.
 */
#include "service/ActivationSocket.h"

#include "platform/AsciiText.h"
#include "service/EndpointFile.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr int firstHandedDescriptor = 3;
// More than any socket unit of this program hands; a larger count is not ours to take.
constexpr int handedDescriptorLimit = 16;

Failure refusal(const std::string& why) {
    return fail(Error{activationErrorDomain, 0, why});
}

std::optional<std::int64_t> decimalVariable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : AsciiText::decimalNumber(value);
}

// Failure comes back as -1, which equals none of the values adoption compares with, so a
// descriptor that is no socket is refused by the first comparison.
int socketOption(int socket, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

std::optional<std::string> boundPath(int socket) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An unbound socket reports only its family, and an abstract name starts with a NUL byte;
    // neither has a path in the file system.
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= sizeof address.sun_family ||
        address.sun_path[0] == '\0') {
        return std::nullopt;
    }
    // A path that fills sun_path may lack its closing NUL, hence the bounded length.
    return std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path));
}

// A value with both numbers still 0 is compared with the file on disk like any other; only nullopt
// skips that comparison.
struct BoundFile {
    dev_t device = 0;
    ino_t inode = 0;
};

// What the kernel's socket diagnostics say the socket is bound to; nothing where they cannot be
// asked (a kernel without them). The device comes in the kernel's own encoding, major << 20.
std::optional<BoundFile> boundFileOf(int socket) {
    struct stat status = {};
    const FileDescriptor netlink(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (::fstat(socket, &status) != 0 || !netlink.valid()) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    // The inode fstat gives for a socket descriptor is the key by which the diagnostics look the
    // socket up.
    query.request.udiag_ino = static_cast<std::uint32_t>(status.st_ino);
    query.request.udiag_show = UDIAG_SHOW_VFS;
    // A cookie of all ones tells the kernel not to match on the cookie.
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0U;
    if (::send(netlink.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 1024> reply{};
    const ssize_t count = ::recv(netlink.get(), reply.data(), reply.size(), 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    // An error answer has another message type and ends here. The length test also keeps the
    // subtraction below from going negative.
    if (count < 0 || !NLMSG_OK(header, static_cast<std::uint32_t>(count)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
    }
    auto remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    const auto* attribute = reinterpret_cast<const rtattr*>(
        static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(unix_diag_msg)));
    for (; RTA_OK(attribute, remaining); attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == UNIX_DIAG_VFS &&
            RTA_PAYLOAD(attribute) >= sizeof(unix_diag_vfs)) {
            const auto* vfs = static_cast<const unix_diag_vfs*>(RTA_DATA(attribute));
            // The device 0x800001 splits into major 8 and minor 1; makedev rebuilds it in the
            // encoding stat uses, without which the two could not be compared.
            return BoundFile{makedev(vfs->udiag_vfs_dev >> 20U, vfs->udiag_vfs_dev & 0xfffffU),
                             vfs->udiag_vfs_ino};
        }
    }
    // Answered without the attribute: bound to no file at all.
    return BoundFile{};
}

} // namespace

std::vector<FileDescriptor> takeHandedSockets() {
    const std::optional<std::int64_t> pid = decimalVariable("LISTEN_PID");
    const std::optional<std::int64_t> count = decimalVariable("LISTEN_FDS");
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        ::unsetenv(name);
    }
    std::vector<FileDescriptor> handed;
    // Variables meant for another process, such as a parent that passed them on, name a different
    // pid and yield an empty result.
    if (!pid || *pid != ::getpid() || !count || *count < 0 || *count > handedDescriptorLimit) {
        return handed;
    }
    // With a count of 2 the loop visits descriptors 3 and 4.
    const int end = firstHandedDescriptor + static_cast<int>(*count);
    for (int descriptor = firstHandedDescriptor; descriptor < end; ++descriptor) {
        // The call also tests the number: one that is not open fails and gets no owner, so the
        // result may be shorter than the count.
        if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0) {
            handed.emplace_back(descriptor);
        }
    }
    return handed;
}

Result<FileDescriptor> adoptActivationSocket(std::vector<FileDescriptor> handed,
                                             const std::string& container) {
    if (handed.size() != 1) {
        return refusal("handed " + std::to_string(handed.size()) +
                       " descriptors where one socket was expected");
    }
    const int socket = handed.front().get();
    const std::string expected = container + "/" + activationSocketName;
    if (socketOption(socket, SO_DOMAIN) != AF_UNIX ||
        socketOption(socket, SO_TYPE) != SOCK_STREAM || socketOption(socket, SO_ACCEPTCONN) != 1) {
        return refusal("the handed descriptor is no listening Unix stream socket");
    }
    const std::optional<std::string> path = boundPath(socket);
    // An absent path compares unequal to any string, so unbound and abstract sockets are refused
    // here too.
    if (path != expected) {
        return refusal("the handed socket is bound at " + path.value_or("no path") + ", not " +
                       expected);
    }
    const auto file = checkActivationSocket(container);
    if (!file) {
        return refusal(file.error().message);
    }
    // The bound path is only the text given to bind; the file there may since have been replaced,
    // which the device and inode reveal.
    if (const std::optional<BoundFile> bound = boundFileOf(socket);
        bound && (bound->device != file->device || bound->inode != file->inode)) {
        return refusal(expected + " is another file than the one the handed socket is bound to");
    }
    return std::move(handed.front());
}

} // namespace ondrik
