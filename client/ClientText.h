#pragma once

#include "protocol/ConnectorDate.h"
#include "protocol/GPGConnectorRequest.h"

#include <chrono>
#include <ondrik/gpg-client/ConnectorStatus.h>
#include <ondrik/gpg-client/Key.h>
#include <ondrik/gpg-client/Verdict.h>
#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// The readable forms that ondrik-gpg-client prints, in the user's language. Every value that
// comes from the keyring or the connector is escaped for the terminal. Each form but date,
// timestamp and shown ends with a line break.
namespace ClientText {

// "2031-05-01", the UTC date.
std::string date(std::chrono::sys_seconds date);
// A date as a request carries it; one beyond the calendar's years in seconds.
std::string date(ConnectorDate date);
// "2031-05-01 13:45:00 UTC".
std::string timestamp(std::chrono::sys_seconds date);
// A value from the keyring or the connector as it may be shown.
std::string shown(std::string_view value);

// The user ID that names key: its primary one, else its first other one, as a revoked key has.
std::optional<std::string> namingUserID(const Key& key);
std::string key(const Key& key);
std::string status(const ConnectorStatus& status);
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

SignatureVerdict verdictOf(const Verdict& verdict);
// The one-line signature verdict of a decrypted or verified message.
std::string verdict(const Verdict& verdict);
// Why GnuPG will not encrypt to key, and what the user can do; empty when nothing about the
// key explains it.
std::string unusableRecipient(const Key& key);
// What a lifecycle request will change, for the user to confirm; key when it could be found.
std::string change(const GPGConnectorRequest& request, const std::string& fingerprint,
                   const std::optional<Key>& key);

} // namespace ClientText
} // namespace ondrik
