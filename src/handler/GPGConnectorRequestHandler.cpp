/*
 * Answers encoded client requests by running them one at a time against GnuPG. A call passes from
 * perform through the queue into handle, which decodes it, negotiates a version, dispatches it
 * under the time limit, fills in the common response fields and encodes the result; a step that
 * fails leaves through replyWithFailure instead. Dispatch separates key changes, which go through
 * a prepare and a redeem step, from the operations run by performOperation. The lifecycle service
 * is used and replaced on the queue, so it needs no lock, while the stopping flag is atomic
 * because stopRequests may set it from another thread.
 */
#include "handler/GPGConnectorRequestHandler.h"

#include "gpgme/SessionDisplay.h"
#include "handler/KeyOperations.h"
#include "platform/Log.h"
#include "protocol/ConnectorError.h"
#include "protocol/ConnectorErrorCode.h"

#include <memory>
#include <new>
#include <utility>

namespace ondrik {

namespace {

// A failure response has to carry a version even when the request's own cannot be used. A version
// within the supported range is echoed; one outside it, such as maximum + 1, is answered as
// maximum.
std::int64_t reportedVersionFor(const GPGConnectorRequest& request) {
    const bool spoken = request.protocolVersion >= ProtocolVersions::minimum &&
                        request.protocolVersion <= ProtocolVersions::maximum;
    return spoken ? request.protocolVersion : ProtocolVersions::maximum;
}

GPGConnectorResponse successResponse() {
    GPGConnectorResponse response;
    response.ok = true;
    return response;
}

Result<GPGConnectorResponse> unsupportedOperation() {
    return ConnectorError::invalidRequest("Unsupported operation");
}

Error connectorStopping() {
    // The code attached here is what replyWithFailure reads back to fill errorCode, so clients can
    // recognise a stop without parsing the message.
    return ConnectorErrorCodes::withCode(
        Error{"GPGConnectorRequestHandler", 3,
              "The GPG Connector is stopping, so the operation was stopped."},
        ConnectorErrorCode::connectorStopping);
}

Failure operationEnded(GPGOperationEnd end, std::chrono::milliseconds limit) {
    if (end == GPGOperationEnd::shutdown) {
        return fail(connectorStopping());
    }
    // The cast drops fractions: a limit of 90,500 ms is reported as 90 seconds.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail(ConnectorErrorCodes::withCode(Error{"GPGConnectorRequestHandler", 2,
                                                    "GnuPG did not finish within " +
                                                        std::to_string(seconds) +
                                                        " seconds, so the operation was stopped."},
                                              ConnectorErrorCode::gnupgTimedOut));
}

} // namespace

// Members are initialized in the order they are declared, so dependencies_ is in place before
// freshLifecycleService and the time limit read it. Declaring it after either of them would make
// them read an object not yet built.
GPGConnectorRequestHandler::GPGConnectorRequestHandler(HandlerDependencies dependencies)
    : dependencies_(std::move(dependencies)), lifecycleService_(freshLifecycleService()),
      operationLimit_(dependencies_.operationTimeLimit) {}

GPGConnectorRequestHandler::~GPGConnectorRequestHandler() {
    // This body runs before any member is destroyed. The queue goes next and finishes its work,
    // which could otherwise mean waiting for a gpg that is still running.
    operationLimit_.endAll();
}

std::shared_ptr<const GPGSystemLifecycleService>
GPGConnectorRequestHandler::freshLifecycleService() const {
    // handle and dispatch use the service without a null check, so a factory given here must
    // return one.
    if (dependencies_.makeLifecycleService) {
        return dependencies_.makeLifecycleService();
    }
    return std::make_shared<const GPGSystemLifecycleService>(dependencies_.engine.gnupg);
}

void GPGConnectorRequestHandler::perform(SecureBytes request, ReplyCallback reply) {
    // Checked on the caller's thread, so an oversized payload never takes a place in the queue. A
    // request of exactly requestBytes is still accepted.
    if (request.size() > ConnectorLimits::requestBytes) {
        reply(std::nullopt, ConnectorError::requestTooLarge().toError());
        return;
    }
    struct Call {
        SecureBytes request;
        GPGConnectorReply reply;
    };
    // Copies of the queued task share this one Call, so the request bytes are not duplicated and
    // the reply's run-once state stays single.
    auto call =
        std::make_shared<Call>(Call{std::move(request), GPGConnectorReply(std::move(reply))});
    operationQueue_.submit([this, call] {
        // The request has not been decoded at this point, so its version is unknown and maximum is
        // reported.
        if (stopping_) {
            replyWithFailure(connectorStopping(), ProtocolVersions::maximum, call->reply);
            return;
        }
        try {
            handle(std::move(call->request), call->reply);
        } catch (const std::bad_alloc&) {
            // The request may already have been consumed when memory runs out, so its version is
            // not available here. If a reply went out before the exception, the callback is
            // already gone and this second send does nothing.
            replyWithFailure(
                ConnectorErrorCodes::withCode(Error{"GPGConnectorRequestHandler", 1,
                                                    "Not enough memory to complete the operation"},
                                              ConnectorErrorCode::notEnoughMemory),
                ProtocolVersions::maximum, call->reply);
        }
    });
}

void GPGConnectorRequestHandler::stopRequests() {
    // Raised before endCurrent, so that a request starting just after the running gpg was ended
    // finds the flag and does not start one of its own.
    stopping_ = true;
    operationLimit_.endCurrent();
}

void GPGConnectorRequestHandler::resumeRequests() {
    // The flag is read when a request's turn comes, so one still waiting in the queue at this
    // moment runs as usual.
    stopping_ = false;
}

void GPGConnectorRequestHandler::refreshRuntimeStatus(
    std::function<void(GPGConnectorRuntimeStatus)> completion) {
    operationQueue_.submit([this, completion = std::move(completion)] {
        const ConnectorEngine& engine = dependencies_.engine;
        // Detection comes first, so that the new lifecycle service and the versions reported below
        // both follow the refreshed state. The completion runs on the operation queue, and the
        // next request waits until it returns.
        engine.refreshEngineStatus();
        lifecycleService_ = freshLifecycleService();
        completion(GPGConnectorRuntimeStatus{
            .isGPGMEAvailable = engine.isGPGMEAvailable(),
            .gpgmeVersion = engine.gpgmeVersion(),
            .gpgVersion = engine.gpgVersion(),
        });
    });
}

void GPGConnectorRequestHandler::handle(SecureBytes requestBytes, GPGConnectorReply& reply) {
    auto request = GPGConnectorRequest::decode(requestBytes.span());
    // Each copy of a large payload is let go as soon as the next one exists, so that no more
    // than two are ever held.
    requestBytes = SecureBytes();
    if (!request) {
        replyWithFailure(request.error(), ProtocolVersions::maximum, reply);
        return;
    }
    // Kept now because the request is emptied after dispatch, while later failures still need its
    // version.
    const std::int64_t reportedVersion = reportedVersionFor(*request);
    // Decided from the version the request is written in, before negotiation.
    const CapabilitySet offered = ProtocolVersions::offeredCapabilities(
        request->protocolVersion, lifecycleService_->lifecycleCapabilityNames());
    const auto negotiated = ProtocolVersions::negotiate(*request, offered);
    if (!negotiated) {
        replyWithFailure(negotiated.error(), reportedVersion, reply);
        return;
    }
    auto response = dispatchWithinLimit(*request);
    *request = GPGConnectorRequest();
    if (!response) {
        replyWithFailure(response.error(), reportedVersion, reply);
        return;
    }
    complete(*response, *negotiated, offered);
    // The exchange moves the response into a temporary that ends with this statement, so only the
    // encoded copy of the payload remains afterwards.
    auto encoded = std::exchange(*response, GPGConnectorResponse()).encode();
    if (!encoded) {
        replyWithFailure(encoded.error(), reportedVersion, reply);
        return;
    }
    // The limit applies to the encoded bytes, so it can only be checked here; a response of
    // exactly responseBytes still passes. An oversized one is replaced by a failure response and
    // not cut short.
    if (encoded->size() > ConnectorLimits::responseBytes) {
        replyWithFailure(ConnectorError::responseTooLarge().toError(), reportedVersion, reply);
        return;
    }
    reply.send(std::move(*encoded), std::nullopt);
}

// Whatever a request produced after its gpg was ended is no answer, not even a short key list.
Result<GPGConnectorResponse>
GPGConnectorRequestHandler::dispatchWithinLimit(GPGConnectorRequest& request) {
    // Must exist before stopping_ is read. Since stopRequests raises the flag before ending the
    // current operation, a stop is caught either by the check below or by this watch.
    const GPGOperationLimit::Watch watch = operationLimit_.watch();
    // A stop that came before the watch could not end this request's gpg.
    if (stopping_) {
        return fail(connectorStopping());
    }
    auto response = dispatch(request);
    // Asked before the response is examined, so the time limit or the stop is reported in place of
    // whatever error the interrupted gpg caused.
    if (const auto ended = watch.ended()) {
        return operationEnded(*ended, operationLimit_.limit());
    }
    return response;
}

// A passphrase prompt, if one comes, belongs on the desktop session that exists now: the
// session is looked up again right before any work that may use a secret key.
Result<GPGConnectorResponse> GPGConnectorRequestHandler::dispatch(GPGConnectorRequest& request) {
    const auto operation = request.knownOperation();
    if (operation == ConnectorOperation::prepareLifecycleMutation) {
        return prepareLifecycleMutation(request);
    }
    // A request with a token goes to redemption whatever operation it names, and does not continue
    // to performOperation from here.
    if (request.destructiveConfirmationToken) {
        SessionDisplay::refresh();
        return redeemLifecycleMutation(request);
    }
    // Without a token, a key change that GnuPG offers is refused here and not run. The lookup uses
    // the name as sent, because operation is empty for a name that is not known.
    if (lifecycleService_->lifecycleCapabilityNames().contains(
            ProtocolVersions::capabilityNameForOperation(request.operation))) {
        return ConnectorError::invalidRequest("A connector-issued confirmation is required");
    }
    // A confirmation attached to an ordinary operation is refused and not ignored, so a client
    // cannot believe that it had an effect.
    if (request.confirmationOperation) {
        return ConnectorError::invalidRequest(
            "A lifecycle confirmation cannot authorize this operation");
    }
    if (!operation) {
        return unsupportedOperation();
    }
    return performOperation(*operation, request);
}

Result<GPGConnectorResponse>
GPGConnectorRequestHandler::performOperation(ConnectorOperation operation,
                                             GPGConnectorRequest& request) {
    const ConnectorOperationInfo& row = ConnectorOperations::of(operation);
    // Status is answered from the engine's queries and needs no bridge, so it comes before the
    // null check on gnupg.
    if (row.kind == ConnectorOperationKind::status) {
        return status();
    }
    // A key change reaches here only when GnuPG does not offer it.
    const auto routine = KeyOperations::routineFor(operation);
    if (!routine) {
        return unsupportedOperation();
    }
    if (!dependencies_.engine.gnupg) {
        return ConnectorError::gpgUnavailable();
    }
    if (row.mayAskForPassphrase) {
        SessionDisplay::refresh();
    }
    return (*routine)(*dependencies_.engine.gnupg, request);
}

Result<GPGConnectorResponse> GPGConnectorRequestHandler::status() {
    const ConnectorEngine& engine = dependencies_.engine;
    if (!engine.isGPGMEAvailable()) {
        return ConnectorError::gpgUnavailable();
    }
    auto gpgVersion = engine.gpgVersion();
    // GPGME alone is not enough: a missing or empty gpg version counts as GnuPG being unavailable.
    // A missing GPGME version, by contrast, is passed on unset and does not fail the request.
    if (!gpgVersion || gpgVersion->empty()) {
        return ConnectorError::gpgUnavailable();
    }
    GPGConnectorResponse response = successResponse();
    response.gpgVersion = std::move(gpgVersion);
    response.gpgmeVersion = engine.gpgmeVersion();
    return response;
}

void GPGConnectorRequestHandler::complete(GPGConnectorResponse& response,
                                          std::int64_t negotiatedVersion,
                                          const CapabilitySet& offered) const {
    response.protocolVersion = negotiatedVersion;
    response.negotiatedProtocolVersion = negotiatedVersion;
    response.minimumProtocolVersion = ProtocolVersions::minimum;
    response.maximumProtocolVersion = ProtocolVersions::maximum;
    response.capabilities = std::vector<std::string>(offered.begin(), offered.end());
    // Lifecycle details go only to clients that negotiated version 2. A later version 3 would fall
    // into the other branch until this condition is changed.
    if (negotiatedVersion == 2) {
        response.lifecycleCapabilities = lifecycleService_->capabilities();
        response.privateKeyLifecyclePolicy = ProtocolVersions::connectorConfirmedPolicy;
    } else {
        response.privateKeyLifecyclePolicy = ProtocolVersions::externalManagerPolicy;
    }
    response.connectorVersion = dependencies_.bundle.string(BundleInfo::versionKey);
    response.connectorBuild = dependencies_.bundle.string(BundleInfo::buildNumberKey);
}

void GPGConnectorRequestHandler::replyWithFailure(const Error& error, std::int64_t reportedVersion,
                                                  GPGConnectorReply& reply) const {
    Log::error(Log::Category::operations,
               "Connector operation failed: " + Log::privateArgument(error.message));
    // A failure can occur before negotiation, so this response sets neither a negotiated version
    // nor capabilities.
    GPGConnectorResponse response;
    response.protocolVersion = reportedVersion;
    response.minimumProtocolVersion = ProtocolVersions::minimum;
    response.maximumProtocolVersion = ProtocolVersions::maximum;
    response.ok = false;
    response.error = error.message;
    response.errorCode = std::string(ConnectorErrorCodes::nameOf(ConnectorErrorCodes::of(error)));
    if (!error.gnupgErrorCode.empty()) {
        response.gnupgErrorCode = error.gnupgErrorCode;
    }
    // The pinentry program is reported only together with a session type; on its own it is left
    // out.
    if (!error.sessionType.empty()) {
        response.sessionType = error.sessionType;
        response.pinentryProgram = error.pinentryProgram;
    }
    auto encoded = response.encode();
    if (encoded) {
        reply.send(std::move(*encoded), std::nullopt);
    } else {
        reply.send(std::nullopt, std::nullopt);
    }
}

} // namespace ondrik
