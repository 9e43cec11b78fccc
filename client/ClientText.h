#pragma once

#include "protocol/ConnectorDate.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// The readable forms that ondrik-gpg-client prints, in the user's language. Every value that
// comes from the keyring or the connector is escaped for the terminal. Each form but date,
// timestamp and shown ends with a line break.
namespace ClientText {

// "2031-05-01", the UTC date.
std::string date(ConnectorDate date);
// "2031-05-01 13:45:00 UTC".
std::string timestamp(ConnectorDate date);
// A value from the keyring or the connector as it may be shown.
std::string shown(std::string_view value);

std::string key(const GPGConnectorKey& key);
std::string status(const GPGConnectorResponse& response);
// What the keyring and the connector together say of a signature, as gpg users know the cases.
enum class SignatureVerdict {
    notSigned,
    good,
    // Good, but nothing the user trusts certifies the key.
    uncertified,
    // Good, made by a key that has since expired.
    expiredKey,
    revokedKey,
    missingKey,
    // GnuPG could not check it for another reason.
    notChecked,
    bad,
};

// signer is the signing key when the keyring has it.
SignatureVerdict verdictOf(const GPGConnectorResponse& response,
                           const std::optional<GPGConnectorKey>& signer);
// The one-line signature verdict of a decrypt or verify response.
std::string verdict(const GPGConnectorResponse& response,
                    const std::optional<GPGConnectorKey>& signer);
// Why GnuPG will not encrypt to key, and what the user can do; empty when nothing about the
// key explains it.
std::string unusableRecipient(const GPGConnectorKey& key);
// What a lifecycle request will change, for the user to confirm; key when it could be found.
std::string change(const GPGConnectorRequest& request, const std::string& fingerprint,
                   const std::optional<GPGConnectorKey>& key);

} // namespace ClientText
} // namespace ondrik
