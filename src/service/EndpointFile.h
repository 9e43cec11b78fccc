#pragma once

#include "platform/BundleInfo.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ondrik {

inline constexpr const char* endpointFileName = "GPGConnector.endpoint";
inline constexpr std::size_t maximumEndpointFileSize = 1'048'576;
// The socket the user's socket unit listens on in the container, for a client that finds no
// endpoint file yet: its first connection starts the connector.
inline constexpr const char* activationSocketName = "GPGConnector.socket";

// The application whose Flatpak runtime folder holds the endpoint, when the build names none.
inline constexpr const char* builtInApplicationID = "com.brisolve.ondrik";
// Flatpak binds <runtime directory>/app/<application ID> into that application's sandbox, at
// the same path, and into no other's.
inline constexpr const char* applicationFoldersName = "app";

// The build's Flatpak application ID (ONDRIK_FLATPAK_APPLICATION_ID, else the client
// identifier) when it is a valid one without an unexpanded build setting ("$("), else the
// built-in one.
std::string endpointApplicationID(const BundleInfo& bundle);

// XDG_RUNTIME_DIR when set and not empty; else /run/user/<uid>, where gpg looks too, when it is
// a private folder of the effective user; else nothing.
std::optional<std::string> runtimeDirectoryOfThisProcess();

struct EndpointContainer {
    std::string path;
    // Set when there was no runtime directory and the base under the home served instead; the
    // caller warns about it.
    bool usedFallback = false;
};

// "<home of the effective user>/.cache/ondrik-gpg-connector", the home taken from the password
// database.
std::string defaultFallbackBase();

// <base>/app/<applicationID>, where base is runtimeDirectory or else fallbackBase.
std::string containerPath(const std::string& applicationID,
                          const std::optional<std::string>& runtimeDirectory,
                          const std::string& fallbackBase);

// The application's folder: runtimeDirectory or else fallbackBase, then "app", then the
// application ID. Every directory on the way must be a real directory of the effective user with
// mode 0700; all but the runtime directory are created so when missing. A refusal is
// appGroupUnavailable naming the folder, its owner and its mode.
Result<EndpointContainer> resolveContainer(const std::string& applicationID,
                                           const std::optional<std::string>& runtimeDirectory,
                                           const std::string& fallbackBase = defaultFallbackBase());

inline constexpr const char* endpointErrorDomain = "EndpointFile";

// The same folder as a client looks for it: checked the same way but never created, since a
// client must not make a folder the connector would then find ready. A missing folder is the
// POSIX error ENOENT naming it; a refused one is appGroupUnavailable, followed by the folder at
// fault with its owner and mode, and what they must be.
Result<EndpointContainer> findContainer(const std::string& applicationID,
                                        const std::optional<std::string>& runtimeDirectory,
                                        const std::string& fallbackBase);

// Replaces the container's endpoint file atomically, 0600 from its first byte, and returns the
// bytes written so withdrawEndpoint can later tell the file is still ours.
Result<SecureBytes> publishEndpoint(const std::string& container,
                                    std::span<const std::uint8_t> serialisedEndpoint);

// The container's endpoint file as a client may trust it: a regular file (never a link or a
// FIFO) of the effective user, mode 0600, of at most maximumEndpointFileSize bytes. A missing
// file is the POSIX error ENOENT; any other refusal is an error of endpointErrorDomain whose
// message says what is wrong.
Result<SecureBytes> readEndpoint(const std::string& container);

struct ActivationSocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

// The socket file the user's socket unit listens on in container, as a client and the connector
// may trust it: a socket (never a link) of the effective user, mode 0600. A missing one is the
// POSIX error ENOENT; any other refusal is an error of endpointErrorDomain whose message says
// what is wrong.
Result<ActivationSocketFile> checkActivationSocket(const std::string& container);

// Removes the endpoint file only while it is a regular file holding exactly published; a file
// another connector has since published, a symlink or a missing file is left alone.
void withdrawEndpoint(const std::string& container, std::span<const std::uint8_t> published);

// {"transport":"unix-stream","path":…,"framing":"length-prefixed-v2"}
std::string serialisedEndpoint(const std::string& socketPath);

// The socket path of a serialised endpoint; anything but this connector's transport and
// framing, or a path other than one of its sockets in container (its own or the activation
// socket), is invalidResponse.
Result<std::string> socketPathOfEndpoint(std::string_view serialised, const std::string& container);

// container/gpgconnector-<32 random lower-case hex digits>.sock
std::string newSocketPath(const std::string& container);

// Removes the sockets of connectors that died without removing theirs; for the holder of
// container's instance lock, since no other connector serves there then. The activation socket,
// which the service manager owns, stays.
void removeStaleSockets(const std::string& container);

} // namespace ondrik
