/*
 * Carries out a private-key change in two requests. The first checks the change, binds it to a key
 * and returns a token with its expiry time; the second presents the token and performs the change.
 * Both build the binding from the request with the same service, and the confirmation store
 * compares the two, so a token issued for one change does not run another. A failure at any step
 * is returned at once and skips the steps after it.
 */
#include "handler/GPGConnectorRequestHandler.h"
#include "handler/KeyOperations.h"
#include "protocol/ConnectorError.h"
#include "protocol/GPGConnectorLifecycleRequest.h"

namespace ondrik {

namespace {

ConnectorDate wireDate(std::chrono::system_clock::time_point time) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::duration<double>>(time.time_since_epoch());
    return ConnectorDate::fromUnixTime(seconds.count());
}

} // namespace

// Nothing changes in the keyring here: every parameter is checked in full and
// the change is only described, so a refused request never gets a token.
Result<GPGConnectorResponse>
GPGConnectorRequestHandler::prepareLifecycleMutation(GPGConnectorRequest& request) {
    // A token belongs to the second step, so a request to prepare that already carries one is
    // refused before anything is read from it.
    if (request.destructiveConfirmationToken) {
        return ConnectorError::protocolMismatch();
    }
    if (!request.confirmationOperation) {
        return ConnectorError::invalidRequest("Missing confirmation operation");
    }
    const auto change =
        GPGConnectorLifecycleRequest::takenFrom(*request.confirmationOperation, request);
    auto binding = lifecycleService_->makeBinding(change);
    if (!binding) {
        return fail(binding.error());
    }
    auto challenge = dependencies_.confirmations->issue(*binding);
    if (!challenge) {
        return fail(challenge.error());
    }
    GPGConnectorResponse response;
    response.ok = true;
    response.fingerprint = binding->fingerprint;
    response.confirmationChallenge = std::move(challenge->token);
    response.confirmationExpiresAt = wireDate(challenge->expiresAt);
    return response;
}

// A presented token is gone after this request whatever its outcome, so a
// refused or failed change always needs a fresh confirmation.
Result<GPGConnectorResponse>
GPGConnectorRequestHandler::redeemLifecycleMutation(GPGConnectorRequest& request) {
    // The token must be present here; the caller has to check that before choosing this path.
    const std::string& token = *request.destructiveConfirmationToken;
    auto response = performLifecycleMutation(request, token);
    if (!response) {
        // Redeeming already consumes a known token. This covers the failures before that point,
        // such as a binding that cannot be made, and does nothing if the token is gone.
        dependencies_.confirmations->discard(token);
    }
    return response;
}

Result<GPGConnectorResponse>
GPGConnectorRequestHandler::performLifecycleMutation(GPGConnectorRequest& request,
                                                     const std::string& token) {
    // The operation to confirm belongs to the first step only, and a token of impossible length is
    // refused without a lookup.
    if (request.confirmationOperation || token.size() < ConnectorLimits::minimumTokenBytes ||
        token.size() > ConnectorLimits::maximumTokenBytes) {
        return fail(ConnectorErrorCodes::withCode(
            ConnectorError::invalidRequest("The connector-issued confirmation is invalid")
                .toError(),
            ConnectorErrorCode::confirmationInvalid));
    }
    const auto change = GPGConnectorLifecycleRequest::takenFrom(request.operation, request);
    auto binding = lifecycleService_->makeBinding(change);
    if (!binding) {
        return fail(binding.error());
    }
    // Redeeming comes right before the change, so nothing touches the key until the token has
    // matched this binding.
    if (auto redeemed = dependencies_.confirmations->redeem(token, *binding); !redeemed) {
        return fail(redeemed.error());
    }
    auto key = lifecycleService_->perform(change, *binding);
    if (!key) {
        return fail(key.error());
    }
    GPGConnectorResponse response;
    response.ok = true;
    response.keys = std::vector<GPGConnectorKey>{KeyOperations::keyFromInfo(*key, true)};
    return response;
}

} // namespace ondrik
