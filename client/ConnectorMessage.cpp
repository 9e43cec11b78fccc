#include "client/ConnectorMessage.h"

#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/ConnectorLimits.h"
#include "protocol/GnuPGErrorCode.h"
#include "protocol/PromptSession.h"

#include <array>
#include <gpg-error.h>
#include <libintl.h>
#include <optional>
#include <string_view>

namespace ondrik::ConnectorMessage {

namespace {

using Code = ConnectorErrorCode;
using Strings::translated;

// How the client tells a cause.
enum class Told {
    // Its own words stand alone; the output limit fills the %1 of one that has it.
    alone,
    // Under what the request asked for ("Encryption failed: %1"), in GnuPG's words where GnuPG
    // named the error, else in the client's.
    underOperation,
};

struct Cause {
    Code code;
    const char* english;
    Told told;
};

// Every cause but an invalid request and a key not found, which say what the request named.
constexpr std::array causes{
    Cause{Code::appGroupUnavailable,
          "The GPG Connector's folder in the runtime directory is unavailable.", Told::alone},
    Cause{Code::protocolMismatch,
          "The GPG Connector speaks no protocol version of this client, or does not offer what "
          "the command needs; update the older of the two.",
          Told::alone},
    Cause{Code::requestTooLarge, "The request is larger than the GPG Connector takes.",
          Told::alone},
    Cause{Code::responseTooLarge, "The response would be larger than the GPG Connector sends.",
          Told::alone},
    Cause{Code::gpgUnavailable,
          "GPGME or GnuPG is unavailable to the GPG Connector. Install GnuPG and GPGME first.",
          Told::alone},
    Cause{Code::invalidResponse, "GnuPG's output could not be used", Told::underOperation},
    Cause{Code::keyUnusable,
          "A key cannot be used for it: it has expired, is revoked or is not made for it",
          Told::underOperation},
    Cause{Code::noSecretKey, "No secret key", Told::underOperation},
    Cause{Code::passphrasePromptCancelled, "The passphrase prompt was cancelled by the user.",
          Told::alone},
    Cause{Code::passphrasePromptUnavailable,
          "GnuPG could not ask for the passphrase: no passphrase prompt is possible without a "
          "desktop session. Log in to your desktop, or start the GPG Connector in it, or let "
          "gpg-agent cache the passphrase first.",
          Told::alone},
    Cause{Code::badPassphrase, "Bad passphrase", Told::underOperation},
    Cause{Code::outputTooLarge, "OpenPGP output exceeds the connector's %1 safety limit.",
          Told::alone},
    Cause{Code::gnupgTimedOut,
          "GnuPG did not finish in the time one request may take, so the GPG Connector stopped "
          "it.",
          Told::alone},
    Cause{Code::keyringLocked,
          "Another program holds the GnuPG keyring locked, so the GPG Connector did not wait for "
          "it. Close that program, or remove its lock if it no longer runs, and try again.",
          Told::alone},
    Cause{Code::connectorStopping, "The GPG Connector is stopping, so the operation was stopped.",
          Told::alone},
    Cause{Code::notEnoughMemory, "The GPG Connector ran out of memory for the request.",
          Told::alone},
    Cause{Code::confirmationInvalid,
          "The confirmation of the key change is invalid or was already used; run the command "
          "again.",
          Told::alone},
    Cause{Code::confirmationExpired,
          "The confirmation of the key change expired; run the command again.", Told::alone},
    Cause{Code::confirmationMismatch,
          "The confirmation was issued for another change; run the command again.", Told::alone},
    Cause{Code::tooManyConfirmations,
          "Too many key changes await their confirmation; try again in a minute.", Told::alone},
    Cause{Code::gnupgFailed, "GnuPG reported an error", Told::underOperation},
};

struct GnuPGCause {
    std::string_view name;
    const char* english;
};

// GnuPG's own words for these say nothing of the message ("No data"), so the client names what
// they mean for a message to decrypt or verify.
constexpr std::array messageCauses{
    GnuPGCause{"GPG_ERR_NO_DATA", "the input is not an OpenPGP message"},
    GnuPGCause{"GPG_ERR_DECRYPT_FAILED",
               "the message is damaged or was changed after it was made (its integrity check "
               "failed)"},
    GnuPGCause{"GPG_ERR_BAD_DATA", "the OpenPGP message is damaged"},
    GnuPGCause{"GPG_ERR_INV_PACKET", "the OpenPGP message is damaged"},
};

std::optional<std::string> messageCause(const std::string& name,
                                        const GPGConnectorRequest& request) {
    const auto operation = request.knownOperation();
    if (operation != ConnectorOperation::decrypt && operation != ConnectorOperation::verify) {
        return std::nullopt;
    }
    for (const GnuPGCause& cause : messageCauses) {
        if (cause.name == name) {
            return translated(cause.english);
        }
    }
    return std::nullopt;
}

const Cause& causeOf(Code code) {
    for (const Cause& cause : causes) {
        if (cause.code == code) {
            return cause;
        }
    }
    return causes.back();
}

bool isKeyChange(const GPGConnectorRequest& request) {
    return request.knownOperation() == ConnectorOperation::prepareLifecycleMutation ||
           request.destructiveConfirmationToken.has_value();
}

// "Encryption failed: %1" for what the request asked for.
const char* operationFailure(const GPGConnectorRequest& request) {
    if (isKeyChange(request)) {
        return "The key change failed: %1";
    }
    switch (request.knownOperation().value_or(ConnectorOperation::status)) {
    case ConnectorOperation::encrypt:
        return "Encryption failed: %1";
    case ConnectorOperation::decrypt:
        return "Decryption failed: %1";
    case ConnectorOperation::sign:
        return "Signing failed: %1";
    case ConnectorOperation::verify:
        return "Verification failed: %1";
    case ConnectorOperation::exportPublicKey:
        return "Export failed: %1";
    case ConnectorOperation::importPublicKey:
        return "Import failed: %1";
    case ConnectorOperation::listKeys:
    case ConnectorOperation::findKey:
        return "Listing the keys failed: %1";
    default:
        return "The request failed: %1";
    }
}

// libgpg-error's own text in the user's language; the string table holds the common ones too,
// in the same words, for systems without libgpg-error's translations.
std::optional<std::string> gnupgWords(const std::string& name) {
    const auto code = GnuPGErrorCode::named(name);
    if (!code) {
        return std::nullopt;
    }
    bind_textdomain_codeset("libgpg-error", "UTF-8");
    const char* words =
        gpg_strerror(gpg_err_make(GPG_ERR_SOURCE_UNKNOWN, static_cast<gpg_err_code_t>(*code)));
    return Strings::localized(words, words);
}

std::string joined(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) {
        text += (text.empty() ? "" : ", ") + key;
    }
    return text;
}

// The keys the request names, as the user gave them or the client resolved them.
std::vector<std::string> namedKeys(const GPGConnectorRequest& request) {
    std::vector<std::string> keys =
        request.recipientFingerprints.value_or(std::vector<std::string>());
    for (const auto* key : {&request.signerFingerprint, &request.fingerprint}) {
        if (*key) {
            keys.push_back(**key);
        }
    }
    return keys;
}

// GnuPG names an error only where the listing went wrong otherwise than by finding nothing, as
// with a name two keys share.
std::string keyNotFound(const GPGConnectorRequest& request,
                        const std::optional<std::string>& words) {
    const std::vector<std::string> keys = namedKeys(request);
    if (words && keys.size() == 1) {
        return translated("Key %1: %2", {keys.front(), *words});
    }
    if (words) {
        return translated(operationFailure(request), {*words});
    }
    if (keys.empty()) {
        return translated("The key the request names is not in the keyring.");
    }
    if (isKeyChange(request)) {
        return translated("No single private key in the keyring answers to %1.", {joined(keys)});
    }
    if (keys.size() == 1) {
        return translated("Key not found: %1", {keys.front()});
    }
    return translated("One of the keys %1 is not in the keyring.", {joined(keys)});
}

} // namespace

// A connector of the previous release sends no errorCode: its English text is all there is, and
// it is shown as it came.
std::string localized(const Error& failure, const GPGConnectorRequest& request) {
    if (failure.errorCode.empty()) {
        return failure.message;
    }
    const Code code = ConnectorErrorCodes::of(failure);
    if (code == Code::invalidRequest) {
        return Strings::localized(failure.message.c_str(), failure.message.c_str());
    }
    if (code == Code::passphrasePromptUnavailable && !failure.sessionType.empty()) {
        return PromptSession{failure.sessionType, failure.pinentryProgram}.translatedMessage();
    }
    if (const auto told = messageCause(failure.gnupgErrorCode, request)) {
        return translated(operationFailure(request), {*told});
    }
    const auto words = gnupgWords(failure.gnupgErrorCode);
    if (code == Code::keyNotFound) {
        return keyNotFound(request, words);
    }
    const Cause& cause = causeOf(code);
    if (cause.told == Told::alone) {
        const std::string limit =
            std::to_string(ConnectorLimits::outputBytes / ConnectorLimits::mebibyte) + " MiB";
        return translated(cause.english, {limit});
    }
    if (words) {
        return translated(operationFailure(request), {*words});
    }
    // A failure no table names ("No keys were imported") loses least in the connector's own
    // words, translated where the string table has them.
    if (code == Code::gnupgFailed && !failure.message.empty()) {
        return translated(operationFailure(request),
                          {Strings::localized(failure.message.c_str(), failure.message.c_str())});
    }
    return translated(operationFailure(request), {translated(cause.english)});
}

} // namespace ondrik::ConnectorMessage
