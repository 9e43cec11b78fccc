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

namespace ondrik {

inline constexpr const char* endpointFileName = "GPGConnector.endpoint";
inline constexpr std::size_t maximumEndpointFileSize = 1'048'576;

inline constexpr const char* appGroupIdentifierKey = "ONDRIK_OPENPGP_APP_GROUP_IDENTIFIER";
inline constexpr const char* requiredAppGroupSuffix = ".com.brisolve.ondrik.openpgp";
inline constexpr const char* builtInAppGroupIdentifier = "Q5KW3RP9HV.com.brisolve.ondrik.openpgp";

// The bundle's App Group identifier when it is text that ends in the required suffix and holds
// no unexpanded build setting ("$("), else the built-in one.
std::string appGroupIdentifier(const BundleInfo& bundle);

struct EndpointContainer {
    std::string path;
    // Set when XDG_RUNTIME_DIR was missing and the base under /tmp served instead; the caller
    // warns about it.
    bool usedFallback = false;
};

// "<home of the effective user>/.cache/ondrik-gpg-connector", the home taken from the password
// database.
std::string defaultFallbackBase();

// The App Group container: runtimeDirectory (XDG_RUNTIME_DIR) or else fallbackBase, joined with
// the identifier. Every directory on the way must be a real directory of the effective user with
// mode 0700; the fallback base and the container are created so when missing. A refusal is
// appGroupUnavailable naming the folder, its owner and its mode.
Result<EndpointContainer> resolveContainer(const std::string& appGroupIdentifier,
                                           const std::optional<std::string>& runtimeDirectory,
                                           const std::string& fallbackBase = defaultFallbackBase());

// Replaces the container's endpoint file atomically, 0600 from its first byte, and returns the
// bytes written so withdrawEndpoint can later tell the file is still ours.
Result<SecureBytes> publishEndpoint(const std::string& container,
                                    std::span<const std::uint8_t> serialisedEndpoint);

// The container's endpoint file as a client may trust it: a regular file (never a link or a
// FIFO) of the effective user, mode 0600, of at most maximumEndpointFileSize bytes. A missing
// file is the POSIX error ENOENT; any other refusal is an error of endpointErrorDomain whose
// message says what is wrong.
Result<SecureBytes> readEndpoint(const std::string& container);
inline constexpr const char* endpointErrorDomain = "EndpointFile";

// Removes the endpoint file only while it is a regular file holding exactly published; a file
// another connector has since published, a symlink or a missing file is left alone.
void withdrawEndpoint(const std::string& container, std::span<const std::uint8_t> published);

// {"transport":"unix-stream","path":…,"framing":"length-prefixed-v1"}
std::string serialisedEndpoint(const std::string& socketPath);

// The socket path of a serialised endpoint; anything but this connector's transport and
// framing, or a path outside container, is invalidResponse.
Result<std::string> socketPathOfEndpoint(std::string_view serialised, const std::string& container);

// container/gpgconnector-<32 random lower-case hex digits>.sock
std::string newSocketPath(const std::string& container);

} // namespace ondrik
