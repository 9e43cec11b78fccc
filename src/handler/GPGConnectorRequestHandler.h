#pragma once

#include "gpgme/GPGOperationLimit.h"
#include "handler/ConnectorEngine.h"
#include "handler/GPGConnectorReply.h"
#include "handler/GPGConnectorRuntimeStatus.h"
#include "lifecycle/GPGConnectorConfirmationStore.h"
#include "lifecycle/GPGSystemLifecycleService.h"
#include "platform/BundleInfo.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "platform/SerialQueue.h"
#include "protocol/ConnectorLimits.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "protocol/ProtocolVersions.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace ondrik {

// What a handler is built from. Without an engine given, every operation fails as it would
// without GnuPG; the other defaults are the program's bundle and its rules for confirmations.
struct HandlerDependencies {
    ConnectorEngine engine = ConnectorEngine::unavailable();
    // Builds a lifecycle service afresh; called at creation and at every
    // runtime-status refresh so the capabilities follow the installed GnuPG. Unset, the service
    // runs on the engine's bridge.
    std::function<std::shared_ptr<const GPGSystemLifecycleService>()> makeLifecycleService;
    // Tokens for private-key changes: 60 seconds, at most 16 pending.
    std::shared_ptr<GPGConnectorConfirmationStore> confirmations =
        GPGConnectorConfirmationStore::makeDefault();
    BundleInfo bundle = BundleInfo::main();
    // How long one request may keep GnuPG busy: longer than any one gpg run of a key change,
    // which may wait for a person at the pinentry.
    std::chrono::milliseconds operationTimeLimit =
        std::chrono::seconds(ConnectorLimits::operationSeconds);
};

// The one object every admitted client talks to. Each call is answered
// exactly once; all work runs on one serial queue, one request at a time in
// arrival order across all connections.
class GPGConnectorRequestHandler {
public:
    explicit GPGConnectorRequestHandler(HandlerDependencies dependencies);

    // Ends the gpg of a request still running, so stopping never waits for a hung one.
    ~GPGConnectorRequestHandler();
    GPGConnectorRequestHandler(const GPGConnectorRequestHandler&) = delete;
    GPGConnectorRequestHandler& operator=(const GPGConnectorRequestHandler&) = delete;

    // Returns at once. An oversized request is refused before this returns;
    // every other reply follows from the operation queue.
    void perform(SecureBytes request, ReplyCallback reply);

    // For a stop: the request in progress ends with its gpg, and it and every request queued
    // or performed until resumeRequests fail saying the connector stopped.
    void stopRequests();
    void resumeRequests();

    // Re-detects the engines and replaces the lifecycle service on the
    // operation queue, so it never overlaps a request.
    void refreshRuntimeStatus(std::function<void(GPGConnectorRuntimeStatus)> completion);

private:
    void handle(SecureBytes requestBytes, GPGConnectorReply& reply);
    Result<GPGConnectorResponse> dispatchWithinLimit(GPGConnectorRequest& request);
    Result<GPGConnectorResponse> dispatch(GPGConnectorRequest& request);
    // status or a key and message operation; any other fails as unsupported.
    Result<GPGConnectorResponse> performOperation(ConnectorOperation operation,
                                                  GPGConnectorRequest& request);
    Result<GPGConnectorResponse> status();
    void complete(GPGConnectorResponse& response, std::int64_t negotiatedVersion,
                  const CapabilitySet& offered) const;
    void replyWithFailure(const Error& error, std::int64_t reportedVersion,
                          GPGConnectorReply& reply) const;
    Result<GPGConnectorResponse> prepareLifecycleMutation(GPGConnectorRequest& request);
    Result<GPGConnectorResponse> redeemLifecycleMutation(GPGConnectorRequest& request);
    Result<GPGConnectorResponse> performLifecycleMutation(GPGConnectorRequest& request,
                                                          const std::string& token);

    std::shared_ptr<const GPGSystemLifecycleService> freshLifecycleService() const;

    HandlerDependencies dependencies_;
    std::shared_ptr<const GPGSystemLifecycleService> lifecycleService_;
    GPGOperationLimit operationLimit_;
    std::atomic<bool> stopping_ = false;
    // Declared last: destroyed first, it finishes queued work while the
    // members above still exist.
    SerialQueue operationQueue_;
};

} // namespace ondrik
