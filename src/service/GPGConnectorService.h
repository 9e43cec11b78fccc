#pragma once

#include "handler/GPGConnectorRequestHandler.h"
#include "handler/GPGConnectorRuntimeStatus.h"
#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "service/ConnectionListener.h"
#include "service/EndpointFile.h"
#include "service/InstanceLock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

// Where the service publishes its endpoint and how it treats its clients.
struct GPGConnectorServiceSettings {
    // The Flatpak application whose runtime folder holds the endpoint.
    std::string applicationID = builtInApplicationID;
    // Without one the container lives under fallbackBase.
    std::optional<std::string> runtimeDirectory;
    std::string fallbackBase = defaultFallbackBase();
    ConnectionLimits limits;
    // What a second connector is told this one is: "headless" or "window".
    std::string mode = "headless";

    // The bundle's application and this process's runtime directory.
    static GPGConnectorServiceSettings forThisProcess(const BundleInfo& bundle, std::string mode);

    // The application's folder these settings name, made private when missing.
    Result<EndpointContainer> container() const;
};

// The connector's end of the private channel: a listener in the main application's own runtime
// folder that admits only signed clients, and the endpoint file that tells the main application
// where it is. All connections share one handler.
class GPGConnectorService {
public:
    // A requirement that could not be built leaves the service unable to start,
    // with that failure as the reason.
    GPGConnectorService(GPGConnectorServiceSettings settings,
                        Result<ClientRequirement> clientRequirement,
                        HandlerDependencies dependencies);

    // Ends the listener but leaves the endpoint file as it is.
    ~GPGConnectorService() = default;
    GPGConnectorService(const GPGConnectorService&) = delete;
    GPGConnectorService& operator=(const GPGConnectorService&) = delete;

    // Sockets the service manager handed this process. The first start serves on them when they
    // are this user's activation socket; otherwise it logs why not and serves as without.
    void handOver(std::vector<FileDescriptor> handed);
    // The activation socket was handed: the service manager starts this connector on demand.
    bool holdsActivationSocket() const { return activationSocket_.valid() || adopted_; }

    // Takes the per-user instance lock, opens the listener (on the activation socket when one
    // was handed) and publishes its endpoint; does nothing when started. Another serving
    // connector of the user fails it untouched.
    Result<void> start();
    // Closes the listener and removes the endpoint file if it still holds what
    // this service wrote; never fails.
    void stop();

    // Serving on the activation socket with no connection and no pending confirmation for
    // period: accepts no more and returns nothing, and the caller stops the service. Otherwise
    // how long at least until that may be.
    std::optional<std::chrono::milliseconds> retireIfQuiet(std::chrono::milliseconds period);

    // Completes on the handler's queue once the engines are detected again.
    void refreshRuntimeStatus(std::function<void(GPGConnectorRuntimeStatus)> completion);

    bool isStarted() const { return listener_ != nullptr; }
    // The published endpoint file, or empty while stopped.
    std::string endpointPath() const;

private:
    Result<std::unique_ptr<ConnectionListener>> openListener(const std::string& container,
                                                             std::string& socketPath);

    GPGConnectorServiceSettings settings_;
    Result<ClientRequirement> clientRequirement_;
    std::shared_ptr<GPGConnectorConfirmationStore> confirmations_;
    // Declared before the listener: connections use it until they end.
    GPGConnectorRequestHandler handler_;
    // Held while started: one serving connector per user.
    std::optional<InstanceLock> instanceLock_;
    std::unique_ptr<ConnectionListener> listener_;
    std::string container_;
    SecureBytes publishedEndpoint_;
    std::vector<FileDescriptor> handed_;
    // Checked and waiting for the listener, or, once adopted, the listener's.
    FileDescriptor activationSocket_;
    bool adopted_ = false;
    ConnectionListener::Clock::time_point lastPendingConfirmation_ =
        ConnectionListener::Clock::now();
};

} // namespace ondrik
