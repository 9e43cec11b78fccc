#pragma once

#include <chrono>
#include <cstdint>
#include <ondrik/gpg-client/ConnectorOperation.h>
#include <ondrik/gpg-client/SecureBuffer.h>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// A change of one of the user's private keys: which change, of which key, and what it is to
// do; each change takes the members the protocol names for it.
struct KeyChange {
    // changeExpiration, addUserID, revokeUserID, changePassphrase, applyRevocationCertificate,
    // generateRevocationCertificate, revokeKey or rotateSubkey.
    ConnectorOperation operation = ConnectorOperation::changeExpiration;
    // A fingerprint, a long key ID, or an address or user ID of exactly one private key.
    std::string key;
    // The revocation certificate that applyRevocationCertificate applies.
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::int64_t> revocationReason;
    std::optional<std::string> explanation;
    std::optional<std::chrono::sys_seconds> expiresAt;
    std::optional<std::string> subkeyKind;
    // In days.
    std::optional<double> lifetime;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> userID;
};

// A change the connector checked and issued a single-use token for: show the user the change
// and ask, then perform it, or discard it, before expiresAt.
struct PreparedKeyChange {
    // As prepared, with key the key's full fingerprint.
    KeyChange change;
    SecureBuffer token;
    std::chrono::sys_seconds expiresAt;
};

} // namespace ondrik
