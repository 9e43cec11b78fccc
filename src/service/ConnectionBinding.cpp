/*
 * Checks that the client is the only process of our user holding the far end of a Unix connection.
 * peerSocketInode asks the kernel over netlink for the inode of that end, holdersOf searches the
 * descriptor tables under /proc for links to it, and requireSoleHolder compares the pids found
 * with the client's. Nothing is kept between calls, so each result describes only the moment of
 * its scan.
 */
#include "service/ConnectionBinding.h"

#include "platform/AsciiText.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik::ConnectionBinding {

namespace {

constexpr std::size_t replyBufferSize = 8192;
// All ones in both cookie words tells the kernel to skip the cookie comparison; we know the socket
// by its inode alone.
constexpr std::uint32_t anyCookie = ~std::uint32_t{0};

enum class BindingError : std::int64_t { unknownPeer = 1, sharedConnection = 2, notHeld = 3 };

Failure bindingError(BindingError code, std::string message) {
    return fail(Error{errorDomain, static_cast<std::int64_t>(code), std::move(message)});
}

// The kernel expects the request right behind the header. The 16-byte header leaves no padding
// before the 24-byte request, so the size of the whole struct, 40, is also the message length.
struct DiagRequest {
    nlmsghdr header;
    unix_diag_req request;
};

bool sendPeerQuery(int netlink, std::uint32_t inode) {
    DiagRequest query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up the one socket named by udiag_ino and answers with
    // one message, which is why a single recv is enough later.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_ino = inode;
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = anyCookie;
    query.request.udiag_cookie[1] = anyCookie;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(netlink, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel) == static_cast<ssize_t>(sizeof query);
}

std::optional<std::uint32_t> peerAttribute(const nlmsghdr* message) {
    // A failed lookup is answered with a message of type NLMSG_ERROR, which ends here as no peer.
    // The length test ensures that the fixed part is complete before it is read.
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return std::nullopt;
    }
    const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(message));
    // What remains after the fixed part is attributes. A 40-byte message has 16 bytes of header
    // and 16 of unix_diag_msg, leaving 8: one attribute with a 4-byte header and a 4-byte inode.
    // RTA_NEXT lowers this count as it advances, and RTA_OK ends the loop when no whole attribute
    // is left.
    auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): netlink's own layout
    for (const auto* attribute = reinterpret_cast<const rtattr*>(diag + 1);
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_PEER &&
            RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            return peer;
        }
    }
    return std::nullopt;
}

// Gives the text that /proc shows as the target of a socket's descriptor link, such as
// "socket:[4711]" for inode 4711.
std::string socketLinkOf(std::uint32_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

// Entries of /proc made up of digits are processes. The empty name needs its own test because
// all_of holds for an empty range.
bool isProcessName(const char* name) {
    return name[0] != '\0' && std::all_of(name, name + std::strlen(name), [](char character) {
               return character >= '0' && character <= '9';
           });
}

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryPtr = std::unique_ptr<DIR, DirectoryClose>;

// On success the returned stream owns the descriptor and closes it; on failure the pointer is
// empty and no descriptor stays open.
DirectoryPtr openDirectoryAt(int parent, const std::string& path) {
    const int descriptor = ::openat(parent, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
        ::close(descriptor);
    }
    return DirectoryPtr(directory);
}

bool tableHolds(int proc, const char* process, const std::string& link) {
    const DirectoryPtr descriptors = openDirectoryAt(proc, std::string(process) + "/fd");
    if (!descriptors) {
        return false;
    }
    // The longest text searched for, "socket:[4294967295]", has 19 characters. A longer target may
    // be cut at 64, but its length then still differs from the link's and it cannot match.
    std::array<char, 64> target{};
    while (const dirent* entry = ::readdir(descriptors.get())) {
        const ssize_t length =
            ::readlinkat(::dirfd(descriptors.get()), entry->d_name, target.data(), target.size());
        // readlinkat adds no terminator, so length and bytes are compared. For "." and ".." it
        // returns -1, which matches no link.
        if (length == static_cast<ssize_t>(link.size()) &&
            std::memcmp(target.data(), link.data(), link.size()) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

Result<std::uint32_t> peerSocketInode(int connection) {
    struct stat own {};
    if (::fstat(connection, &own) != 0) {
        return bindingError(BindingError::unknownPeer, "The connection could not be examined.");
    }
    const FileDescriptor netlink(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid() || !sendPeerQuery(netlink.get(), static_cast<std::uint32_t>(own.st_ino))) {
        return bindingError(BindingError::unknownPeer,
                            "The kernel's socket diagnostics could not be asked for the client's "
                            "end of the connection.");
    }
    // The buffer is read through an nlmsghdr pointer, so it needs that type's alignment, which a
    // plain char array does not promise.
    alignas(nlmsghdr) std::array<char, replyBufferSize> reply{};
    const ssize_t length = ::recv(netlink.get(), reply.data(), reply.size(), 0);
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (length > 0 && NLMSG_OK(message, static_cast<unsigned int>(length))) {
        // An end that has been closed has no inode any more and is reported as 0, so 0 counts as
        // not found.
        if (const auto peer = peerAttribute(message); peer && *peer != 0) {
            return *peer;
        }
    }
    return bindingError(BindingError::unknownPeer,
                        "The client's end of the connection could not be found; the client may "
                        "have closed it.");
}

std::vector<pid_t> holdersOf(std::uint32_t socketInode) {
    std::vector<pid_t> holders;
    const DirectoryPtr proc = openDirectoryAt(AT_FDCWD, "/proc");
    if (!proc) {
        return holders;
    }
    const int procDescriptor = ::dirfd(proc.get());
    const uid_t user = ::geteuid();
    const std::string link = socketLinkOf(socketInode);
    while (const dirent* entry = ::readdir(proc.get())) {
        struct stat process {};
        // The name test comes first and spares other entries the stat call. A process that exits
        // between the listing and the stat is skipped.
        if (!isProcessName(entry->d_name) ||
            ::fstatat(procDescriptor, entry->d_name, &process, 0) != 0 || process.st_uid != user) {
            continue;
        }
        if (tableHolds(procDescriptor, entry->d_name, link)) {
            // A process is listed once however many descriptors it has for the socket, because
            // tableHolds stops at its first match.
            holders.push_back(
                static_cast<pid_t>(AsciiText::decimalNumber(entry->d_name).value_or(0)));
        }
    }
    return holders;
}

Result<void> requireSoleHolder(int connection, pid_t client) {
    const auto peer = peerSocketInode(connection);
    if (!peer) {
        return fail(peer.error());
    }
    const std::vector<pid_t> holders = holdersOf(*peer);
    // For client 100, the holders {100} pass, {100, 205} are refused with 205 named, and an empty
    // list is refused below. An empty list also results when /proc cannot be opened, so a failed
    // scan never passes for sole possession.
    const auto other =
        std::find_if(holders.begin(), holders.end(), [client](pid_t pid) { return pid != client; });
    if (other != holders.end()) {
        return bindingError(BindingError::sharedConnection,
                            "Process " + std::to_string(*other) +
                                " also holds the client's end of the connection.");
    }
    if (holders.empty()) {
        return bindingError(BindingError::notHeld,
                            "The process that connected no longer holds its end of the "
                            "connection.");
    }
    return {};
}

} // namespace ondrik::ConnectionBinding
