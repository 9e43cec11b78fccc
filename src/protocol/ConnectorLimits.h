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

inline constexpr std::size_t recipients = 256;
inline constexpr std::size_t requiredCapabilities = 32;
inline constexpr std::size_t capabilityNameBytes = 64;
inline constexpr std::size_t minimumTokenBytes = 32;
inline constexpr std::size_t maximumTokenBytes = 256;
inline constexpr std::int64_t confirmationSeconds = 60;
inline constexpr std::size_t pendingConfirmations = 16;

static_assert((payloadBytes + 2) / 3 * 4 + mebibyte <= requestBytes);
static_assert((outputBytes + 2) / 3 * 4 + mebibyte <= responseBytes);

} // namespace ondrik::ConnectorLimits
