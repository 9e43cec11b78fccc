/*
 * Carries out the key and message operations a request can name, using the GnuPG bridge.
 * routineFor finds an operation in a fixed table, and the routine it returns checks the fields it
 * needs, calls the bridge and turns the outcome into a response. Missing fields are refused as
 * invalid requests before the bridge is called, and its errors are passed on as they came, except
 * that import replaces most validation errors with one message of its own. The routines keep no
 * state between calls and leave the protocol versions and capabilities for the caller to fill in.
 */
#include "handler/KeyOperations.h"

#include "gpgme/GPGKeyRevocation.h"
#include "gpgme/GPGMEHelper.h"
#include "lifecycle/GPGPublicKeyImporter.h"
#include "lifecycle/GPGTemporaryHome.h"
#include "protocol/ConnectorError.h"
#include "protocol/ConnectorLimits.h"
#include "protocol/GPGConnectorKeyOperationRequests.h"
#include "protocol/SignatureStates.h"

#include <array>

namespace ondrik::KeyOperations {

namespace {

// The platform's distant past (0001-01-01), for a key without a creation date.
constexpr double distantPast = -63'114'076'800;

GPGConnectorResponse successResponse() {
    GPGConnectorResponse response;
    response.ok = true;
    return response;
}

// The value handed on is in seconds since 1970, so 1970-01-02 00:00 UTC becomes 86400.0. An absent
// date stays absent and does not turn into 1970.
std::optional<ConnectorDate> wireDate(const std::optional<std::chrono::sys_seconds>& date) {
    if (!date) {
        return std::nullopt;
    }
    return ConnectorDate::fromUnixTime(static_cast<double>(date->time_since_epoch().count()));
}

// The kind a request names; a detached signature of text when it asks for text mode.
std::optional<SignatureKind> signatureKindOf(const std::optional<std::string>& signatureKind,
                                             bool textMode) {
    // An unset kind equals none of these strings, so it ends as nullopt just like an unknown name,
    // and callers refuse both. The comparison is exact: "Detached" does not match. Text mode has
    // no effect on the other two kinds.
    if (signatureKind == "detached") {
        return textMode ? SignatureKind::detachedText : SignatureKind::detached;
    }
    if (signatureKind == "cleartext") {
        return SignatureKind::clearSigned;
    }
    if (signatureKind == "inline") {
        return SignatureKind::opaque;
    }
    return std::nullopt;
}

Result<GPGConnectorResponse> listKeys(GPGMEHelper& gnupg, GPGConnectorRequest&) {
    const auto listed = gnupg.listKeysMarkingSecretOnes();
    if (!listed) {
        return fail(listed.error());
    }
    // An empty listing still produces a key list, with no entries, so the client can tell it from
    // a response that carries no list.
    std::vector<GPGConnectorKey> keys;
    keys.reserve(listed->size());
    for (const auto& key : *listed) {
        keys.push_back(keyFromInfo(key, key.hasSecretKey));
    }
    GPGConnectorResponse response = successResponse();
    response.keys = std::move(keys);
    return response;
}

Result<GPGConnectorResponse> findKey(GPGMEHelper& gnupg, const GPGConnectorKeyRequest& request) {
    if (!request.fingerprint) {
        return ConnectorError::invalidRequest("Missing key identifier");
    }
    const auto key = gnupg.findKeyByKeyId(*request.fingerprint);
    if (!key) {
        return fail(key.error());
    }
    // Passing nullopt keeps the secret-key flag that the lookup itself found.
    GPGConnectorKey found = keyFromInfo(*key, std::nullopt);
    if (found.isRevoked) {
        // The reason needs a further query through the runner, so it is made for revoked keys
        // only. If it yields nothing, the key is still returned as revoked, just without a reason.
        if (auto revocation = GPGKeyRevocation::of(gnupg.runner(), found.fingerprint)) {
            found.revocationReason = revocation->reason;
            // An empty explanation is left unset, so the client never receives a blank one.
            if (!revocation->explanation.empty()) {
                found.revocationExplanation = std::move(revocation->explanation);
            }
        }
    }
    GPGConnectorResponse response = successResponse();
    response.keys = std::vector<GPGConnectorKey>{std::move(found)};
    return response;
}

// A throw-away home that cannot be made, or no gpg to examine the key with, is no fault of the
// key, and the caller would look for one in vain.
bool isRefusalOfTheKey(const Error& error) {
    // Both domains count whatever the error code, since a home that could not be made says nothing
    // about the key.
    const bool noHome = error.domain == GPGTemporaryHome::errorDomain ||
                        error.domain == GPGTemporaryHome::posixDomain;
    // Here the code matters as well: other errors in the bridge's domain still count against the
    // key.
    const bool noGnuPG =
        error.domain == GPGMEHelper::errorDomain && error.code == GPGMEHelper::engineUnavailable;
    return !noHome && !noGnuPG;
}

Result<GPGConnectorResponse> importPublicKey(GPGMEHelper& gnupg,
                                             const GPGConnectorPayloadRequest& request) {
    if (!request.data) {
        return ConnectorError::invalidRequest("Missing public key");
    }
    // Only gpg's own export of the one validated key reaches the user's
    // keyring, never the bytes as they were offered.
    const auto validated = GPGPublicKeyImporter::validate(gnupg.runner(), request.data->span());
    // A failure of the surroundings keeps its own error, so the user learns the real cause. The
    // remaining validation failures all become the message below, which does not say which check
    // failed.
    if (!validated && !isRefusalOfTheKey(validated.error())) {
        return fail(validated.error());
    }
    if (!validated) {
        return ConnectorError::invalidRequest("Import one public key only. Import private keys "
                                              "directly with the system GPG key manager.");
    }
    // The fingerprint in the response is the one this import reports, not one taken from the
    // offered bytes.
    auto fingerprint = gnupg.importPublicKey(validated->span());
    if (!fingerprint) {
        return fail(fingerprint.error());
    }
    GPGConnectorResponse response = successResponse();
    response.fingerprint = std::move(*fingerprint);
    return response;
}

Result<GPGConnectorResponse> exportPublicKey(GPGMEHelper& gnupg,
                                             const GPGConnectorKeyRequest& request) {
    if (!request.fingerprint) {
        return ConnectorError::invalidRequest("Missing fingerprint");
    }
    // There are two layers to test: the Result says whether the export ran, and the optional
    // inside it whether a key came out. That is why the text is reached with a double dereference.
    const auto armored = gnupg.exportPublicKey(*request.fingerprint);
    if (!armored) {
        return fail(armored.error());
    }
    // No key matched, and so there is nothing to hand out.
    if (!*armored) {
        return fail(ConnectorErrorCodes::withCode(GPGMEHelper::finishedWithoutResult(),
                                                  ConnectorErrorCode::keyNotFound));
    }
    GPGConnectorResponse response = successResponse();
    response.data = SecureBytes(**armored);
    return response;
}

Result<GPGConnectorResponse> encrypt(GPGMEHelper& gnupg,
                                     const GPGConnectorEncryptRequest& request) {
    if (!request.data) {
        return ConnectorError::invalidRequest("Missing plaintext");
    }
    // A missing list becomes an empty one, so both meet the same refusal. Accepted counts run from
    // 1 up to and including ConnectorLimits::recipients, and a fingerprint listed twice counts
    // twice.
    const auto recipients = request.recipientFingerprints.value_or(std::vector<std::string>());
    if (recipients.empty() || recipients.size() > ConnectorLimits::recipients) {
        return ConnectorError::invalidRequest("Invalid recipient key count");
    }
    // An unset signer is passed on as it is and not refused, unlike in sign. An unset armor flag
    // asks for armored output.
    auto ciphertext = gnupg.encryptData(request.data->span(), recipients, request.signerFingerprint,
                                        request.armor.value_or(true));
    if (!ciphertext) {
        return fail(ciphertext.error());
    }
    GPGConnectorResponse response = successResponse();
    response.data = std::move(*ciphertext);
    return response;
}

Result<GPGConnectorResponse> decrypt(GPGMEHelper& gnupg,
                                     const GPGConnectorPayloadRequest& request) {
    if (!request.data) {
        return ConnectorError::invalidRequest("Missing encrypted message");
    }
    auto decrypted = gnupg.decryptData(request.data->span());
    if (!decrypted) {
        return fail(decrypted.error());
    }
    // Success without any plaintext is treated as an invalid response. Plaintext that is present
    // but empty passes this check and is returned.
    if (!decrypted->decryptedData) {
        return ConnectorError::invalidResponse();
    }
    GPGConnectorResponse response = successResponse();
    response.data = std::move(decrypted->decryptedData);
    // The signature's outcome travels beside the plaintext and does not hold it back here, so the
    // client has to read these fields before relying on the signer.
    response.wasSigned = decrypted->wasSigned;
    response.signatureValid = decrypted->signatureValid;
    response.signerKeyID = decrypted->signerKeyID;
    response.signerUserID = decrypted->signerUserID;
    response.signatureDate = wireDate(decrypted->signatureDate);
    response.signatureState = std::string(signatureStateName(decrypted->signatureState));
    return response;
}

Result<GPGConnectorResponse> sign(GPGMEHelper& gnupg, const GPGConnectorSignRequest& request) {
    if (!request.data) {
        return ConnectorError::invalidRequest("Missing data to sign");
    }
    if (!request.signerFingerprint) {
        return ConnectorError::invalidRequest("Missing signer fingerprint");
    }
    // An unset text mode counts as false. With "detached" and text mode on, the kind becomes
    // detachedText; with "cleartext" the same flag changes nothing.
    const auto kind = signatureKindOf(request.signatureKind, request.textMode.value_or(false));
    if (!kind) {
        return ConnectorError::invalidRequest("Unsupported signature kind");
    }
    const auto text = gnupg.sign(*kind, request.data->span(), *request.signerFingerprint);
    if (!text) {
        return fail(text.error());
    }
    GPGConnectorResponse response = successResponse();
    response.data = SecureBytes(*text);
    return response;
}

Result<GPGConnectorResponse> verify(GPGMEHelper& gnupg, const GPGConnectorVerifyRequest& request) {
    if (!request.data) {
        return ConnectorError::invalidRequest("Missing signed data");
    }
    // Text mode is a choice made when signing, and OpenPGP records it in the signature itself, so
    // verifying needs only the plain kind.
    const auto kind = signatureKindOf(request.signatureKind, false);
    if (!kind) {
        return ConnectorError::invalidRequest("Unsupported signature kind");
    }
    const bool detached = request.signatureKind == "detached";
    if (detached && !request.signature) {
        return ConnectorError::invalidRequest("Missing detached signature");
    }
    // For cleartext and inline the signature is part of the data, so an empty span is passed even
    // if the request also brought a separate signature.
    const GPGMEVerification verification =
        gnupg.verify(*kind, request.data->span(),
                     detached ? request.signature->span() : std::span<const std::uint8_t>());
    // The engine's own text, with the cause GnuPG gave.
    if (verification.errorMessage()) {
        // Relies on error holding a value whenever errorMessage() does.
        return fail(*verification.error);
    }
    // A signature that does not hold is an answer, not a failure.
    GPGConnectorResponse response = successResponse();
    response.signatureValid = verification.valid;
    // Taken from the state and not from validity, so a bad signature is still reported as signed:
    // signatureStateBad gives wasSigned true and the state name for invalid.
    response.wasSigned = verification.state != signatureStateNone;
    response.signatureState = std::string(signatureStateName(verification.state));
    response.signerKeyID = verification.signerKeyID;
    response.signatureDate = wireDate(verification.signatureDate);
    // With a detached signature the caller already holds the signed content, so only the other
    // kinds return what was extracted.
    if (!detached && verification.extractedContent) {
        response.data = SecureBytes(*verification.extractedContent);
    }
    return response;
}

// A routine that receives exactly the fields its operation takes.
template <class Record, Result<GPGConnectorResponse> (*run)(GPGMEHelper&, const Record&)>
Result<GPGConnectorResponse> taking(GPGMEHelper& gnupg, GPGConnectorRequest& request) {
    // The record lives until run returns, so spans a routine takes from it stay valid throughout
    // the bridge call. takenFrom gets the request itself and not a copy, so its fields should be
    // treated as used up afterwards.
    return run(gnupg, Record::takenFrom(request));
}

} // namespace

std::optional<Routine> routineFor(ConnectorOperation operation) {
    using Operation = ConnectorOperation;
    // The count has to match the rows. Too small a number does not compile, but too large a one
    // adds zeroed entries, which could match an operation whose value is zero and return a null
    // routine.
    static constexpr std::array<std::pair<Operation, Routine>, 8> routines{{
        {Operation::listKeys, listKeys},
        {Operation::findKey, taking<GPGConnectorKeyRequest, findKey>},
        {Operation::importPublicKey, taking<GPGConnectorPayloadRequest, importPublicKey>},
        {Operation::exportPublicKey, taking<GPGConnectorKeyRequest, exportPublicKey>},
        {Operation::encrypt, taking<GPGConnectorEncryptRequest, encrypt>},
        {Operation::decrypt, taking<GPGConnectorPayloadRequest, decrypt>},
        {Operation::sign, taking<GPGConnectorSignRequest, sign>},
        {Operation::verify, taking<GPGConnectorVerifyRequest, verify>},
    }};
    for (const auto& [name, routine] : routines) {
        if (name == operation) {
            return routine;
        }
    }
    // An operation without a row, such as prepareLifecycleMutation, ends here, and
    // performOperation turns the empty result into an unsupported-operation error.
    return std::nullopt;
}

GPGConnectorKey keyFromInfo(const GPGMEKeyInfo& info, std::optional<bool> hasSecretKey) {
    GPGConnectorKey key;
    // Assigning through the base copies only the shared attributes. Fields that GPGConnectorKey
    // declares itself, such as the dates and the secret-key flag, are set one by one below, and a
    // new one would need its own line.
    static_cast<GPGConnectorKeyAttributes&>(key) = info;
    // The fallback goes straight into ConnectorDate without fromUnixTime, so distantPast has to be
    // on that type's own scale and not in Unix seconds. The expiration date gets no such fallback
    // and may stay unset.
    key.creationDate = wireDate(info.creationDate).value_or(ConnectorDate{distantPast});
    key.expirationDate = wireDate(info.expirationDate);
    // A value given by the caller wins even when it is false: false with info.hasSecretKey true
    // yields false. Only nullopt falls back to the info.
    key.hasSecretKey = hasSecretKey.value_or(info.hasSecretKey);
    return key;
}

// Turns the bridge's numeric signature state into the name clients read. Expired and revoked keys
// have names of their own, so clients can tell them from a signature that does not hold.
std::string_view signatureStateName(std::int64_t state) {
    using Wire = SignatureStates::WireSignatureState;
    switch (state) {
    case signatureStateNone:
        return SignatureStates::nameOf(Wire::notSigned);
    case signatureStateGood:
        return SignatureStates::nameOf(Wire::valid);
    case signatureStateGoodUntrusted:
        return SignatureStates::nameOf(Wire::validUntrusted);
    case signatureStateExpired:
        return SignatureStates::nameOf(Wire::validExpiredKey);
    case signatureStateRevoked:
        return SignatureStates::nameOf(Wire::validRevokedKey);
    case signatureStateBad:
        return SignatureStates::nameOf(Wire::invalid);
    // A number that matches no case above, including a state added later, is reported as an error
    // and so can never pass for a valid signature.
    default:
        return SignatureStates::nameOf(Wire::error);
    }
}

} // namespace ondrik::KeyOperations
