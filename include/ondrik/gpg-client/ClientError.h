#pragma once

#include <ondrik/gpg-client/ConnectorErrorCode.h>
#include <optional>
#include <string>

namespace ondrik {

// Why a call failed, for a program to switch on; the message says it to the user.
enum class ClientErrorCode {
    // No connector has published its endpoint and no socket unit listens for one, or nothing
    // listens at either.
    notRunning,
    // The endpoint, its folder or the process serving it is not this user's connector, or this
    // sandbox is not the application the connector serves.
    notTrusted,
    // The connector closed the connection before letting this program speak: it answers only
    // programs signed for it.
    refused,
    // The call did not finish within its deadline; the connection was closed.
    timedOut,
    // The connection could not be made (the connector is too busy), or it broke during the
    // call, whose outcome is then unknown. The next call connects again.
    connectionLost,
    // The reply was not one this library can read.
    protocol,
    // The connector answered with a failure: connectorErrorCode says which.
    connector,
};

struct ClientError {
    ClientErrorCode code = ClientErrorCode::protocol;
    // The connector's cause, when code is connector and the connector named one (a connector of
    // the previous release names none); a name this library does not know is gnupgFailed.
    std::optional<ConnectorErrorCode> connectorErrorCode;
    // GnuPG's own name of the error ("GPG_ERR_UNUSABLE_PUBKEY"), where GnuPG gave one.
    std::string gnupgErrorCode;
    // One sentence for the user, in the user's language where this library has it.
    std::string message;
    // With passphrasePromptUnavailable where the user has a desktop session: its type
    // ("wayland", "x11") and the pinentry gpg-agent starts, which could not open on it. Both
    // empty where there was no desktop session at all.
    std::string sessionType = {};
    std::string pinentryProgram = {};
};

} // namespace ondrik
