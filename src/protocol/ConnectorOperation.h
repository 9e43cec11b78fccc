#pragma once

#include <cstdint>
#include <ondrik/gpg-client/ConnectorOperation.h>
#include <optional>
#include <span>
#include <string_view>

namespace ondrik {

// How the handler reaches an operation: a key change only by redeeming a confirmation that
// prepareLifecycleMutation issued for it.
enum class ConnectorOperationKind { status, keyOperation, lifecycleConfirmation, lifecycleChange };

// The request fields after the envelope (version, range, required capabilities, operation),
// one bit each, in the order of the wire record.
enum class RequestField : std::uint32_t {
    data = 1U << 0U,
    signature = 1U << 1U,
    recipientFingerprints = 1U << 2U,
    signerFingerprint = 1U << 3U,
    fingerprint = 1U << 4U,
    armor = 1U << 5U,
    textMode = 1U << 6U,
    signatureKind = 1U << 7U,
    destructiveConfirmationToken = 1U << 8U,
    confirmationOperation = 1U << 9U,
    revocationReason = 1U << 10U,
    explanation = 1U << 11U,
    expiresAt = 1U << 12U,
    subkeyKind = 1U << 13U,
    lifetime = 1U << 14U,
    name = 1U << 15U,
    email = 1U << 16U,
    userID = 1U << 17U,
};

struct RequestFields {
    std::uint32_t bits = 0;

    constexpr bool containsAll(RequestFields fields) const {
        return (bits & fields.bits) == fields.bits;
    }
    constexpr RequestFields operator|(RequestFields other) const {
        return RequestFields{bits | other.bits};
    }
    constexpr RequestFields operator|(RequestField field) const {
        return RequestFields{bits | static_cast<std::uint32_t>(field)};
    }
    bool operator==(const RequestFields&) const = default;
};

constexpr RequestFields operator|(RequestField left, RequestField right) {
    return RequestFields{} | left | right;
}

// Every field of the request, and the name each has on the wire.
struct RequestFieldInfo {
    RequestField field;
    std::string_view name;
};

// One row of the protocol's operation table.
struct ConnectorOperationInfo {
    ConnectorOperation operation;
    std::string_view name;
    // What the operation needs offered; also what requiredCapabilities names it by.
    std::string_view capability;
    // The lowest protocol version the operation exists in.
    std::int64_t protocolVersion;
    ConnectorOperationKind kind;
    RequestFields takes;
    // Taken fields whose absence the operation refuses; the operation checks them in its own
    // order, among its other checks, so the texts and their order stay its own.
    RequestFields required;
    // Whether GnuPG may prompt for a passphrase while the operation runs, so that the prompt
    // must find the desktop session as it is now.
    bool mayAskForPassphrase;
};

namespace ConnectorOperations {

// Every operation, in the order of the enumeration.
std::span<const ConnectorOperationInfo> all();
// Every request field after the envelope, in the order of the wire record.
std::span<const RequestFieldInfo> fields();

const ConnectorOperationInfo& of(ConnectorOperation operation);
std::string_view nameOf(ConnectorOperation operation);
// Names match exactly: "Status" is no operation.
std::optional<ConnectorOperation> named(std::string_view name);

} // namespace ConnectorOperations
} // namespace ondrik
