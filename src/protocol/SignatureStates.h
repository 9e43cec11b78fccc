#pragma once

#include <ondrik/gpg-client/SignatureState.h>
#include <string_view>

namespace ondrik::SignatureStates {

// The state a signatureState of the wire names. The wire's "error" covers both states that
// were not checked; only the keyring tells them apart, so it reads as notChecked, as does a
// name this release does not know.
SignatureState fromWire(std::string_view name);

} // namespace ondrik::SignatureStates
