/*
 * Implements the public client: each operation becomes a request, goes over one kept connection
 * and returns as a public type or a ClientError. The public methods build the request and pass it
 * to State::call, which waits for its turn, runs exchange and, for a signed message, looks up the
 * signer with a second exchange under the same lock and deadline. Internal failures travel as
 * Error, whose domain tells publicError which public code to choose. A key change takes two calls:
 * prepareKeyChange obtains a token, which performKeyChange or discardKeyChange then presents.
 */
#include "client/GPGConnectorClient.h"
#include "client/KeyChangeParameters.h"
#include "client/SecureBufferStorage.h"
#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/ConnectorOperation.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "protocol/ProtocolVersions.h"
#include "protocol/SignatureStates.h"

#include <algorithm>
#include <mutex>
#include <ondrik/gpg-client/Client.h>

namespace ondrik {

namespace {

using Deadline = GPGConnectorClient::Deadline;
// The connector's answers that are failures: a failure response or an error frame.
constexpr const char* connectorDomain = "GPGConnector";

// The switch has no default, so a compiler can warn when a new enumerator is left out.
// invalidReply leaves the switch and becomes protocol. An oversized request maps to connector
// because publicError adds the connector's own code for it.
ClientErrorCode transportCode(GPGConnectorClientError code) {
    switch (code) {
    case GPGConnectorClientError::connectorNotRunning:
        return ClientErrorCode::notRunning;
    case GPGConnectorClientError::runtimeDirectoryUnavailable:
    case GPGConnectorClientError::untrustedEndpoint:
    case GPGConnectorClientError::serverOfAnotherUser:
    case GPGConnectorClientError::containerNotShared:
        return ClientErrorCode::notTrusted;
    case GPGConnectorClientError::notAdmitted:
        return ClientErrorCode::refused;
    case GPGConnectorClientError::timedOut:
        return ClientErrorCode::timedOut;
    case GPGConnectorClientError::connectionFailed:
    case GPGConnectorClientError::connectionLost:
        return ClientErrorCode::connectionLost;
    case GPGConnectorClientError::requestTooLarge:
        return ClientErrorCode::connector;
    case GPGConnectorClientError::invalidReply:
        break;
    }
    return ClientErrorCode::protocol;
}

// The domain is tested before the numeric code is read, since the number is a
// GPGConnectorClientError only in the client's own domain. Errors of other domains, such as those
// from protocolFailure, keep the initial code protocol.
ClientError publicError(const Error& error) {
    ClientError failure{ClientErrorCode::protocol, std::nullopt,
                        error.gnupgErrorCode,      error.message,
                        error.sessionType,         error.pinentryProgram};
    if (error.domain == connectorDomain) {
        failure.code = ClientErrorCode::connector;
        // Without a code from the connector, connectorErrorCode stays unset and the message alone
        // explains the failure.
        if (!error.errorCode.empty()) {
            failure.connectorErrorCode = ConnectorErrorCodes::of(error);
        }
    } else if (error.domain == GPGConnectorClient::errorDomain) {
        const auto code = static_cast<GPGConnectorClientError>(error.code);
        failure.code = transportCode(code);
        // Gives a size error from the transport the same two codes as one reported by the
        // connector, so callers handle both in one place.
        if (code == GPGConnectorClientError::requestTooLarge) {
            failure.connectorErrorCode = ConnectorErrorCode::requestTooLarge;
        }
    }
    return failure;
}

Failure connectorFailure(std::string message, std::string errorCode, std::string gnupgErrorCode) {
    return fail(Error{connectorDomain, 0, std::move(message), std::move(errorCode),
                      std::move(gnupgErrorCode)});
}

// Absent optional fields become empty strings; publicError reads an empty error code as none
// given. The session type and pinentry program are filled in afterwards because the other overload
// does not take them.
Failure connectorFailure(GPGConnectorResponse& response) {
    Failure failure =
        connectorFailure(response.error.value_or(Strings::translated(
                             "The GPG Connector reported a failure without a message.")),
                         response.errorCode.value_or(""), response.gnupgErrorCode.value_or(""));
    failure.error.sessionType = response.sessionType.value_or("");
    failure.error.pinentryProgram = response.pinentryProgram.value_or("");
    return failure;
}

// The domain here matches neither that publicError tests for, which is how these failures end up
// as ClientErrorCode::protocol.
Failure protocolFailure(const char* english,
                        std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{"GPGConnectorReply", 0, Strings::translated(english, arguments)});
}

// The connector's error frame, which refuses a request before it is read.
Failure errorFrameFailure(const SecureBytes& bytes) {
    // A readable frame counts as the connector's own answer; an unreadable one counts as a
    // protocol failure.
    if (auto said = readErrorFrame(bytes)) {
        return connectorFailure(std::move(said->description), std::move(said->errorCode), "");
    }
    return protocolFailure("The GPG Connector refused the request without saying why.");
}

// A date beyond the calendar's years is taken as its first or last second.
std::chrono::sys_seconds timePoint(ConnectorDate date) {
    // The sign picks the end of the calendar to fall back to. The bound is used only when
    // calendarSeconds() yields nothing, so a date within the calendar is never altered.
    const double bound =
        date.unixTime() < 0 ? ConnectorDate::earliestUnixTime : ConnectorDate::latestUnixTime;
    return date.calendarSeconds().value_or(
        std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(bound))));
}

std::optional<std::chrono::sys_seconds> timePoint(const std::optional<ConnectorDate>& date) {
    return date ? std::optional(timePoint(*date)) : std::nullopt;
}

Key keyOf(GPGConnectorKey&& wire) {
    Key key;
    // Moves the shared attributes as one base-class part. A field added to KeyAttributes is
    // carried over by this line, but one declared only in GPGConnectorKey needs its own line
    // below.
    static_cast<KeyAttributes&>(key) = std::move(static_cast<KeyAttributes&>(wire));
    key.creationDate = timePoint(wire.creationDate);
    key.expirationDate = timePoint(wire.expirationDate);
    key.revocationReason = wire.revocationReason;
    key.revocationExplanation = std::move(wire.revocationExplanation);
    return key;
}

std::vector<Key> keysOf(GPGConnectorResponse& response) {
    std::vector<Key> keys;
    // value_or copies the list and the loop keeps that copy alive, so the moves empty the copy and
    // leave response.keys intact. An absent list gives the same result as an empty one.
    for (GPGConnectorKey& key : response.keys.value_or(std::vector<GPGConnectorKey>())) {
        keys.push_back(keyOf(std::move(key)));
    }
    return keys;
}

GPGConnectorRequest requestFor(ConnectorOperation operation) {
    GPGConnectorRequest request;
    request.protocolVersion = ProtocolVersions::maximum;
    request.operation = ConnectorOperations::nameOf(operation);
    return request;
}

// Call this once per response: the bytes are moved out, but the optional still counts as filled,
// so a second call would not report missing data. Data that is present but empty is a success.
Result<SecureBuffer> dataOf(GPGConnectorResponse& response) {
    if (!response.data) {
        return protocolFailure("The GPG Connector's response carries no data.");
    }
    return SecureBuffer::Storage::buffer(std::move(*response.data));
}

// Both detached kinds share one wire name; sign() tells them apart by also setting textMode.
const char* wireName(SignatureKind kind) {
    switch (kind) {
    case SignatureKind::cleartext:
        return "cleartext";
    case SignatureKind::inlineMessage:
        return "inline";
    case SignatureKind::detached:
    case SignatureKind::detachedText:
        break;
    }
    return "detached";
}

// The request of a key change; prepared, it names the change it confirms.
GPGConnectorRequest changeRequest(const KeyChange& change, bool prepared) {
    // Preparing sends prepareLifecycleMutation and names the real operation in
    // confirmationOperation; performing sends the real operation itself. Key, data and parameters
    // are filled in by the same lines both times, so the change performed is described just as it
    // was when confirmed.
    GPGConnectorRequest request =
        requestFor(prepared ? ConnectorOperation::prepareLifecycleMutation : change.operation);
    if (prepared) {
        request.confirmationOperation = ConnectorOperations::nameOf(change.operation);
    }
    request.fingerprint = change.key;
    if (change.data) {
        request.data = SecureBytes(*change.data);
    }
    static_cast<GPGConnectorLifecycleParameters&>(request) = KeyChangeParameters::onTheWire(change);
    return request;
}

template <class T> ClientResult<T> published(Result<T>&& result) {
    if (!result) {
        return publicError(result.error());
    }
    return std::move(*result);
}

// A response and, for a signed message, the verdict on its signature.
struct Answer {
    GPGConnectorResponse response;
    // Stays a default Verdict when the response does not say that the message was signed.
    Verdict verdict;
};

} // namespace

// turn guards connection. call() takes the lock, while exchange() and verdictOf() rely on their
// caller holding it.
struct Client::State {
    ClientOptions options;
    // The connector answers one call of a connection at a time; threads take turns here.
    std::timed_mutex turn;
    // Empty until the first successful connect; a failed connect leaves it empty, so the next
    // exchange tries again.
    std::optional<GPGConnectorClient> connection;

    Result<GPGConnectorResponse> exchange(const GPGConnectorRequest& request, Deadline deadline);
    Result<Answer> call(const GPGConnectorRequest& request);
    Verdict verdictOf(GPGConnectorResponse& response, Deadline deadline);
};

Result<GPGConnectorResponse> Client::State::exchange(const GPGConnectorRequest& request,
                                                     Deadline deadline) {
    // Encoding comes first, so a request that cannot be encoded fails without opening a
    // connection.
    const auto encoded = request.encode();
    if (!encoded) {
        return fail(encoded.error());
    }
    if (!connection) {
        auto connected = GPGConnectorClient::connect(options.location, deadline);
        if (!connected) {
            return fail(connected.error());
        }
        connection.emplace(std::move(*connected));
    }
    const auto reply = connection->perform(encoded->span(), deadline);
    if (!reply) {
        return fail(reply.error());
    }
    if (reply->kind == ReplyKind::error) {
        return errorFrameFailure(reply->bytes);
    }
    if (reply->kind != ReplyKind::response) {
        return protocolFailure("The GPG Connector sent no reply to the request.");
    }
    auto response = GPGConnectorResponse::decode(reply->bytes.span());
    if (!response) {
        return protocolFailure("The GPG Connector's response could not be read: %1",
                               {response.error().message});
    }
    // Past this check ok is true, so callers of exchange() need not test it again.
    if (!response->ok) {
        return connectorFailure(*response);
    }
    return response;
}

// The connector's "error" covers a signer missing from the keyring and GnuPG failing to check;
// only the keyring tells them apart. A look-up that fails otherwise leaves it unchecked: the
// message itself has been answered.
Verdict Client::State::verdictOf(GPGConnectorResponse& response, Deadline deadline) {
    Verdict verdict;
    // An absent flag counts as unsigned, and such a message costs no second exchange.
    if (!response.wasSigned.value_or(false)) {
        return verdict;
    }
    verdict.state = SignatureStates::fromWire(response.signatureState.value_or(""));
    verdict.signerKeyID = std::move(response.signerKeyID);
    verdict.signerUserID = std::move(response.signerUserID);
    verdict.signatureDate = timePoint(response.signatureDate);
    // With no key ID there is nothing to look up, so the state stays as the connector reported it.
    if (!verdict.signerKeyID) {
        return verdict;
    }
    GPGConnectorRequest lookup = requestFor(ConnectorOperation::findKey);
    lookup.fingerprint = verdict.signerKeyID;
    // Must be exchange() and not call(): this thread already holds turn, and locking a
    // std::timed_mutex again from its owner is undefined behaviour. The look-up gets only the time
    // left before the original deadline.
    auto found = exchange(lookup, deadline);
    // The signer is filled in only for a single match. If two keys answer to the ID, signer stays
    // empty, yet the key does not count as missing below.
    if (found && found->keys && found->keys->size() == 1) {
        verdict.signer = keyOf(std::move(found->keys->front()));
    }
    // Missing means either a successful answer without keys or the connector's own keyNotFound.
    // The domain check keeps other failures out: a look-up that times out leaves this false and
    // the state at notChecked.
    const bool missing =
        found ? !found->keys || found->keys->empty()
              : ConnectorErrorCodes::of(found.error()) == ConnectorErrorCode::keyNotFound &&
                    found.error().domain == connectorDomain;
    // Only notChecked is refined; any other state stands even when the look-up finds no key.
    if (verdict.state == SignatureState::notChecked && missing) {
        verdict.state = SignatureState::keyMissing;
    }
    return verdict;
}

// The deadline runs from the call's start, its wait for its turn included.
Result<Answer> Client::State::call(const GPGConnectorRequest& request) {
    // Fixed before the lock is sought. With a limit of 10 seconds and 4 spent waiting for the
    // turn, 6 remain for connecting, the request and the signer's look-up together.
    const Deadline deadline = Deadline::after(options.callTimeout);
    // Waited for on the system clock, whose timed lock ThreadSanitizer follows; only the wait
    // for a turn depends on it, the call itself keeps to the steady clock.
    const std::unique_lock lock(turn, std::chrono::system_clock::now() + options.callTimeout);
    if (!lock.owns_lock()) {
        return GPGConnectorClient::callTimedOut(options.callTimeout);
    }
    auto response = exchange(request, deadline);
    if (!response) {
        return fail(response.error());
    }
    // Has to run before the response is moved into the Answer, because it reads the signature
    // fields and moves some of them out.
    Verdict verdict = verdictOf(*response, deadline);
    return Answer{std::move(*response), std::move(verdict)};
}

// State is held by pointer because its mutex cannot be moved; that is what lets a Client move. A
// moved-from Client has no State, so no operation may be called on it until another Client is
// assigned to it.
Client::Client(ClientOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}
// Defaulted here, after State is defined, because deleting it needs the complete type.
Client::~Client() = default;
Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;

ClientResult<ConnectorStatus> Client::status() {
    auto answer = state_->call(requestFor(ConnectorOperation::status));
    if (!answer) {
        return publicError(answer.error());
    }
    GPGConnectorResponse& response = answer->response;
    ConnectorStatus status;
    // The negotiated version wins; the version of the response itself serves only when none was
    // negotiated.
    status.protocolVersion = response.negotiatedProtocolVersion.value_or(response.protocolVersion);
    status.minimumProtocolVersion = response.minimumProtocolVersion;
    status.maximumProtocolVersion = response.maximumProtocolVersion;
    status.connectorVersion = response.connectorVersion.value_or("");
    status.connectorBuild = std::move(response.connectorBuild);
    status.gpgVersion = std::move(response.gpgVersion);
    status.gpgmeVersion = std::move(response.gpgmeVersion);
    status.lifecycleCapabilities = response.lifecycleCapabilities;
    status.privateKeyLifecyclePolicy = std::move(response.privateKeyLifecyclePolicy);
    const auto offered = response.capabilities.value_or(std::vector<std::string>());
    for (const ConnectorOperationInfo& operation : ConnectorOperations::all()) {
        // Walks the operations this client knows, not the names offered, so a capability unknown
        // to it is ignored and never makes status() fail.
        if (std::find(offered.begin(), offered.end(), operation.capability) != offered.end()) {
            status.operations.insert(operation.operation);
        }
    }
    return status;
}

ClientResult<std::vector<Key>> Client::listKeys() {
    auto answer = state_->call(requestFor(ConnectorOperation::listKeys));
    if (!answer) {
        return publicError(answer.error());
    }
    return keysOf(answer->response);
}

// The text goes into the fingerprint field unchecked; verdictOf() sends a key ID the same way. An
// unknown key can come back as an empty list or as a keyNotFound error, so callers should expect
// both.
ClientResult<std::vector<Key>> Client::findKey(std::string_view key) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::findKey);
    request.fingerprint = std::string(key);
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return keysOf(answer->response);
}

ClientResult<SecureBuffer> Client::exportPublicKey(std::string_view fingerprint, Armor armor) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::exportPublicKey);
    request.fingerprint = std::string(fingerprint);
    request.armor = armor == Armor::armored;
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return published(dataOf(answer->response));
}

ClientResult<std::string> Client::importPublicKey(std::span<const std::uint8_t> key) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::importPublicKey);
    request.data = SecureBytes(key);
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    // An import that succeeds without naming a fingerprint returns an empty string, not an error.
    return std::move(answer->response.fingerprint).value_or("");
}

ClientResult<SecureBuffer> Client::encrypt(std::span<const std::uint8_t> data,
                                           const std::vector<std::string>& recipientFingerprints,
                                           Armor armor,
                                           std::optional<std::string> signerFingerprint) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::encrypt);
    request.data = SecureBytes(data);
    // The recipients are sent as given, even an empty list; accepting or refusing them is left to
    // the connector.
    request.recipientFingerprints = recipientFingerprints;
    request.signerFingerprint = std::move(signerFingerprint);
    request.armor = armor == Armor::armored;
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return published(dataOf(answer->response));
}

ClientResult<Decrypted> Client::decrypt(std::span<const std::uint8_t> message) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::decrypt);
    request.data = SecureBytes(message);
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    auto plaintext = dataOf(answer->response);
    if (!plaintext) {
        return publicError(plaintext.error());
    }
    // The verdict does not affect success: plaintext is returned whatever the signature's state,
    // so the caller must read the verdict before relying on the sender.
    return Decrypted{std::move(*plaintext), std::move(answer->verdict)};
}

ClientResult<SecureBuffer> Client::sign(std::span<const std::uint8_t> data,
                                        std::string_view signerFingerprint, SignatureKind kind) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::sign);
    request.data = SecureBytes(data);
    request.signerFingerprint = std::string(signerFingerprint);
    request.signatureKind = wireName(kind);
    // Set for this kind alone; for the others the field stays unset instead of being sent as
    // false.
    if (kind == SignatureKind::detachedText) {
        request.textMode = true;
    }
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return published(dataOf(answer->response));
}

ClientResult<Verified> Client::verify(std::span<const std::uint8_t> data, SignatureKind kind,
                                      std::span<const std::uint8_t> signature) {
    GPGConnectorRequest request = requestFor(ConnectorOperation::verify);
    request.data = SecureBytes(data);
    request.signatureKind = wireName(kind);
    // For cleartext and inline messages the signature is part of data, so the signature argument
    // is ignored.
    if (kind == SignatureKind::detached || kind == SignatureKind::detachedText) {
        request.signature = SecureBytes(signature);
    }
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    Verified verified{std::move(answer->verdict), std::nullopt};
    // Unlike in dataOf(), absent data is no failure here; content just stays empty. A successful
    // result means that the check was answered, not that the signature is good, which only the
    // verdict tells.
    if (answer->response.data) {
        verified.content = SecureBuffer::Storage::buffer(std::move(*answer->response.data));
    }
    return verified;
}

ClientResult<PreparedKeyChange> Client::prepareKeyChange(const KeyChange& change) {
    auto answer = state_->call(changeRequest(change, true));
    if (!answer) {
        return publicError(answer.error());
    }
    GPGConnectorResponse& response = answer->response;
    // Both are required: the challenge becomes the token, and the fingerprint names the key in the
    // second call.
    if (!response.confirmationChallenge || !response.fingerprint) {
        return publicError(
            protocolFailure("The GPG Connector issued no confirmation for the change.").error);
    }
    PreparedKeyChange prepared{
        change, SecureBuffer::Storage::buffer(SecureBytes(*response.confirmationChallenge)),
        timePoint(response.confirmationExpiresAt.value_or(ConnectorDate{}))};
    // Replaces the caller's text with the fingerprint the connector answered with, so
    // performKeyChange() names that key even if the caller gave another form.
    prepared.change.key = std::move(*response.fingerprint);
    return prepared;
}

ClientResult<std::vector<Key>> Client::performKeyChange(PreparedKeyChange&& prepared) {
    // Rebuilt from the stored change, so the caller cannot pass different parameters along with
    // the token.
    GPGConnectorRequest request = changeRequest(prepared.change, false);
    request.destructiveConfirmationToken = std::string(prepared.token.view());
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return keysOf(answer->response);
}

// Presenting the token with any operation but its own discards it.
ClientResult<Done> Client::discardKeyChange(PreparedKeyChange&& prepared) {
    // status serves only to carry the token; its answer is dropped, and just its success or
    // failure is passed on.
    GPGConnectorRequest request = requestFor(ConnectorOperation::status);
    request.destructiveConfirmationToken = std::string(prepared.token.view());
    auto answer = state_->call(request);
    if (!answer) {
        return publicError(answer.error());
    }
    return Done{};
}

} // namespace ondrik
