/*
 * Describes the protocol's operations as one constant table: each row gives an operation's names,
 * lowest version, kind, and the request fields it takes and requires as bit sets. Other code
 * reaches a row by enumerator through of, by wire name through named, or walks the rows through
 * all. A second table gives the wire name of each request field bit. The operation table is
 * verified at compile time, because of indexes it without searching.
 */
#include "protocol/ConnectorOperation.h"

#include <algorithm>
#include <array>

namespace ondrik::ConnectorOperations {

namespace {

using Field = RequestField;
using Kind = ConnectorOperationKind;
using Operation = ConnectorOperation;

// Besides standing for no fields, it starts a set of one: a lone RequestField does not convert to
// RequestFields, so the rows write none | Field::data to go through the member operator.
constexpr RequestFields none{};
constexpr RequestFields lifecycleParameters =
    Field::revocationReason | Field::explanation | Field::expiresAt | Field::subkeyKind |
    Field::lifetime | Field::name | Field::email | Field::userID;
// A confirmation binds the key, the payload's digest and every parameter, whichever the change
// uses, so each change takes them all.
constexpr RequestFields lifecycleChange =
    lifecycleParameters | Field::destructiveConfirmationToken | Field::fingerprint | Field::data;
// The least a change must carry, as bits 8 and 4: 256 + 16 = 272. Rows add to it what their own
// change cannot do without, such as name and email for addUserID.
constexpr RequestFields lifecycleChangeRequires =
    Field::destructiveConfirmationToken | Field::fingerprint;

// Operation, wire name, capability, lowest version, kind, fields taken, fields required, whether
// it may ask for a passphrase.
constexpr std::array<ConnectorOperationInfo, 18> table{{
    {Operation::status, "status", "status", 1, Kind::status, none, none, false},
    {Operation::listKeys, "listKeys", "list-keys", 1, Kind::keyOperation, none, none, false},
    {Operation::findKey, "findKey", "find-key", 1, Kind::keyOperation, none | Field::fingerprint,
     none | Field::fingerprint, false},
    {Operation::importPublicKey, "importPublicKey", "import-public-key", 1, Kind::keyOperation,
     none | Field::data, none | Field::data, false},
    {Operation::exportPublicKey, "exportPublicKey", "export-public-key", 1, Kind::keyOperation,
     none | Field::fingerprint, none | Field::fingerprint, false},
    {Operation::encrypt, "encrypt", "encrypt", 1, Kind::keyOperation,
     Field::data | Field::recipientFingerprints | Field::signerFingerprint | Field::armor,
     Field::data | Field::recipientFingerprints, true},
    {Operation::decrypt, "decrypt", "decrypt", 1, Kind::keyOperation, none | Field::data,
     none | Field::data, true},
    {Operation::sign, "sign", "sign", 1, Kind::keyOperation,
     Field::data | Field::signerFingerprint | Field::signatureKind | Field::textMode,
     Field::data | Field::signerFingerprint | Field::signatureKind, true},
    // A detached signature also requires signature.
    {Operation::verify, "verify", "verify", 1, Kind::keyOperation,
     Field::data | Field::signatureKind | Field::signature, Field::data | Field::signatureKind,
     false},
    {Operation::prepareLifecycleMutation, "prepareLifecycleMutation", "lifecycle-confirmation", 2,
     Kind::lifecycleConfirmation,
     lifecycleParameters | Field::confirmationOperation | Field::fingerprint | Field::data,
     Field::confirmationOperation | Field::fingerprint, false},
    {Operation::applyRevocationCertificate, "applyRevocationCertificate",
     "lifecycle-apply-revocation-certificate", 2, Kind::lifecycleChange, lifecycleChange,
     lifecycleChangeRequires | Field::data, true},
    // Without expiresAt the key stops expiring.
    {Operation::changeExpiration, "changeExpiration", "lifecycle-change-expiration", 2,
     Kind::lifecycleChange, lifecycleChange, lifecycleChangeRequires, true},
    {Operation::addUserID, "addUserID", "lifecycle-add-user-id", 2, Kind::lifecycleChange,
     lifecycleChange, lifecycleChangeRequires | Field::name | Field::email, true},
    {Operation::revokeUserID, "revokeUserID", "lifecycle-revoke-user-id", 2, Kind::lifecycleChange,
     lifecycleChange, lifecycleChangeRequires | Field::userID, true},
    {Operation::changePassphrase, "changePassphrase", "lifecycle-change-passphrase", 2,
     Kind::lifecycleChange, lifecycleChange, lifecycleChangeRequires, true},
    {Operation::generateRevocationCertificate, "generateRevocationCertificate",
     "lifecycle-generate-revocation-certificate", 2, Kind::lifecycleChange, lifecycleChange,
     lifecycleChangeRequires, true},
    {Operation::revokeKey, "revokeKey", "lifecycle-revoke-key", 2, Kind::lifecycleChange,
     lifecycleChange, lifecycleChangeRequires, true},
    {Operation::rotateSubkey, "rotateSubkey", "lifecycle-rotate-subkey", 2, Kind::lifecycleChange,
     lifecycleChange, lifecycleChangeRequires, true},
}};

// Rows run in bit order, from data at bit 0 to userID at bit 17, which is the order fields()
// promises. The compile-time check below reads only the operation table, so this order is kept by
// hand.
constexpr std::array<RequestFieldInfo, 18> fieldTable{{
    {Field::data, "data"},
    {Field::signature, "signature"},
    {Field::recipientFingerprints, "recipientFingerprints"},
    {Field::signerFingerprint, "signerFingerprint"},
    {Field::fingerprint, "fingerprint"},
    {Field::armor, "armor"},
    {Field::textMode, "textMode"},
    {Field::signatureKind, "signatureKind"},
    {Field::destructiveConfirmationToken, "destructiveConfirmationToken"},
    {Field::confirmationOperation, "confirmationOperation"},
    {Field::revocationReason, "revocationReason"},
    {Field::explanation, "explanation"},
    {Field::expiresAt, "expiresAt"},
    {Field::subkeyKind, "subkeyKind"},
    {Field::lifetime, "lifetime"},
    {Field::name, "name"},
    {Field::email, "email"},
    {Field::userID, "userID"},
}};

// of() indexes the table by the enumeration, and an operation requires only what it takes.
constexpr bool wellFormed() {
    for (std::size_t index = 0; index < table.size(); ++index) {
        const ConnectorOperationInfo& row = table[index];
        // The first test keeps the row number equal to the enumerator. The second masks the taken
        // bits with the required ones: verify takes data, signature and signatureKind (1 + 2 + 128
        // = 131) and requires 129, and 131 & 129 is 129, so it passes. A required field missing
        // from takes would lose its bit and fail.
        if (static_cast<std::size_t>(row.operation) != index ||
            !row.takes.containsAll(row.required)) {
            return false;
        }
    }
    // With rotateSubkey as the last enumerator, 17 + 1 must equal the 18 rows. An operation
    // appended after it has to be named here instead.
    return static_cast<std::size_t>(Operation::rotateSubkey) + 1 == table.size();
}
// A misplaced row or a requirement outside the taken fields stops the build here instead of giving
// wrong answers at run time.
static_assert(wellFormed());

} // namespace

// Like the references from of, this span points into static storage and never dangles.
std::span<const ConnectorOperationInfo> all() {
    return table;
}

std::span<const RequestFieldInfo> fields() {
    return fieldTable;
}

const ConnectorOperationInfo& of(ConnectorOperation operation) {
    // The operation must be a declared enumerator, as the index is not checked. Text from the wire
    // should come through named first, which yields only operations that have a row.
    return table[static_cast<std::size_t>(operation)];
}

std::string_view nameOf(ConnectorOperation operation) {
    return of(operation).name;
}

std::optional<ConnectorOperation> named(std::string_view name) {
    // A linear search over 18 rows, comparing the wire name and not the capability: "listKeys"
    // finds row 1, while "list-keys" finds nothing.
    const auto found = std::ranges::find(table, name, &ConnectorOperationInfo::name);
    if (found == table.end()) {
        // An unknown name is an ordinary result here and not an error, so the caller decides how
        // to answer it.
        return std::nullopt;
    }
    return found->operation;
}

} // namespace ondrik::ConnectorOperations
