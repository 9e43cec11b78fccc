#pragma once

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMEKeyInfo.h"
#include "platform/Result.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <functional>
#include <optional>
#include <string_view>

namespace ondrik {

// The eight operations on keys and messages that change no private key. Each
// checks the fields it needs, calls the bridge it is given and fills only its own
// response fields.
namespace KeyOperations {

using Routine =
    std::function<Result<GPGConnectorResponse>(GPGMEHelper&, const GPGConnectorRequest&)>;

// The routine for one of the eight operation names; nullopt for any other.
std::optional<Routine> routineFor(std::string_view operation);

// The wire form of a key record; hasSecretKey overrides the record's own flag.
GPGConnectorKey keyFromInfo(const GPGMEKeyInfo& info, std::optional<bool> hasSecretKey);

// The name of a signature state number on the wire.
const char* signatureStateName(std::int64_t state);

} // namespace KeyOperations
} // namespace ondrik
