#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/GPGConnectorRequest.h"

#include <cstddef>
#include <ondrik/gpg-client/Key.h>
#include <string>
#include <vector>

namespace ondrik {

// What the client can tell of a key change that the connector's brief refusals do not: the
// faults it finds in the user's input before anything is asked, and why the connector could
// not locate a key. Every text is in the user's language, values from the keyring escaped.
namespace KeyChangeAdvice {

// A fault found before sending: the command cannot succeed as given, like a usage error.
inline constexpr const char* errorDomain = "KeyChangeAdvice";
// The connector takes no larger revocation certificate.
inline constexpr std::size_t largestCertificate = 1'048'576;

// name is how the file is shown; the file itself is never changed.
Result<void> checkCertificate(const std::string& name, const SecureBytes& certificate);

// A name or an address gpg would not take for a new user ID, or an expiration date in the past,
// as gpg checks them before it asks for anything.
Result<void> checkParameters(const GPGConnectorRequest& change);

// A user ID the key already has, for addUserID; for revokeUserID, one it lacks or its only one.
// keys is the keyring's listing; a key it does not locate is left to the connector to refuse.
Result<void> checkUserIDs(const GPGConnectorRequest& change, const std::vector<Key>& keys);

// Why no single private key in keys answers to key (a long key ID or fingerprint, as the
// connector locates them), with what to do; empty when the listing does not say.
std::string unlocatedKey(const std::string& key, const std::vector<Key>& keys);

} // namespace KeyChangeAdvice
} // namespace ondrik
