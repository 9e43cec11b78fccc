#pragma once

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "platform/Result.h"
#include "protocol/ConnectorOperation.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <optional>

namespace ondrik {

// The eight operations on keys and messages that change no private key. Each takes the
// fields of its row of the operation table out of the request, checks the ones it needs,
// calls the bridge it is given and fills only its own response fields.
namespace KeyOperations {

using Routine = Result<GPGConnectorResponse> (*)(GPGMEHelper&, GPGConnectorRequest&);

// The routine for one of the eight key and message operations; nullopt for any other.
std::optional<Routine> routineFor(ConnectorOperation operation);

// The wire form of a key record; hasSecretKey overrides the record's own flag.
GPGConnectorKey keyFromInfo(const GPGMEKeyInfo& info, std::optional<bool> hasSecretKey);

// The name of a signature state number on the wire.
std::string_view signatureStateName(std::int64_t state);

} // namespace KeyOperations
} // namespace ondrik
