#pragma once

#include <ondrik/gpg-client/SignatureState.h>
#include <string_view>

namespace ondrik::SignatureStates {

// What signatureState says on the wire, one name each.
enum class WireSignatureState {
    notSigned,
    valid,
    // Reserved: the connector never sends it, and a client shows it as valid.
    validUntrusted,
    validExpiredKey,
    validRevokedKey,
    invalid,
    // Not checked, whether for a missing key or another reason.
    error,
};

std::string_view nameOf(WireSignatureState state);

// The state a signatureState of the wire names. The wire's "error" covers both states that
// were not checked; only the keyring tells them apart, so it reads as notChecked, as does a
// name this release does not know.
SignatureState fromWire(std::string_view name);

} // namespace ondrik::SignatureStates
