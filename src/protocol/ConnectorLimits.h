#pragma once

#include <cstddef>
#include <cstdint>

// Every limit of the protocol, written once: the connector enforces them, the client keeps
// within them and the reference lists them.
namespace ondrik::ConnectorLimits {

inline constexpr std::size_t mebibyte = std::size_t{1024} * 1024;

// The most bytes one request may have, and the longest request frame a client may announce.
inline constexpr std::size_t requestBytes = 96 * mebibyte;
// The most bytes one encoded response may have.
inline constexpr std::size_t responseBytes = 96 * mebibyte;
// The most OpenPGP output (ciphertext, signature, plaintext, exported key) one operation hands
// back; with Base64's third on top it stays within responseBytes.
inline constexpr std::size_t outputBytes = 64 * mebibyte;
// The most payload (data and signature together) a request can carry: Base64 makes a third
// more of it, which keeps within requestBytes with room for the other fields.
inline constexpr std::size_t payloadBytes = 70 * mebibyte;

// What a connection may take of the connector. A client has admissionSeconds from its connection
// to be admitted and to begin its first request; a frame begun must be whole within
// frameStallSeconds; of more than openConnections, the one idle the longest is closed.
inline constexpr std::int64_t admissionSeconds = 10;
inline constexpr std::int64_t frameStallSeconds = 30;
inline constexpr std::int64_t replyWriteSeconds = 30;
inline constexpr std::size_t openConnections = 32;
inline constexpr std::size_t admissionsAtOnce = 4;
// What the requests of all connections may hold together, each from its frame's first byte until
// its reply is sent: the frame as its bytes arrive, then the reply.
inline constexpr std::size_t requestBytesInFlight = 160 * mebibyte;
// A request and reply within this size (a status, a listKeys, a 1 MiB operation) always finds
// room: this much per open connection is kept from larger ones.
inline constexpr std::size_t smallRequestBytes = 2 * mebibyte;
inline constexpr std::size_t smallRequestRoom = openConnections * smallRequestBytes;
// How long one request may keep GnuPG busy, a passphrase typed at the pinentry included.
inline constexpr std::int64_t operationSeconds = 360;

inline constexpr std::size_t recipients = 256;
inline constexpr std::size_t requiredCapabilities = 32;
inline constexpr std::size_t capabilityNameBytes = 64;
inline constexpr std::size_t minimumTokenBytes = 32;
inline constexpr std::size_t maximumTokenBytes = 256;
inline constexpr std::int64_t confirmationSeconds = 60;
inline constexpr std::size_t pendingConfirmations = 16;

static_assert((payloadBytes + 2) / 3 * 4 + mebibyte <= requestBytes);
static_assert(requestBytesInFlight - smallRequestRoom >= requestBytes);
static_assert((outputBytes + 2) / 3 * 4 + mebibyte <= responseBytes);

} // namespace ondrik::ConnectorLimits
