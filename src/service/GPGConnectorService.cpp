/*
 * Brings the connector's endpoint up and takes it down again. A start checks the settings, takes
 * the instance lock, opens the listener and publishes the endpoint file, and only then moves the
 * results into members, so a set listener_ means that all of it succeeded. Stopping goes the other
 * way and gives up the lock last. On an adopted activation socket the caller also asks
 * retireIfQuiet from time to time, and stops the service once that returns nothing.
 */
#include "service/GPGConnectorService.h"

#include "lifecycle/GPGTemporaryHome.h"
#include "platform/Log.h"
#include "service/ActivationSocket.h"

#include <algorithm>
#include <utility>

namespace ondrik {

GPGConnectorServiceSettings GPGConnectorServiceSettings::forThisProcess(const BundleInfo& bundle,
                                                                        std::string mode) {
    GPGConnectorServiceSettings settings;
    settings.mode = std::move(mode);
    settings.applicationID = endpointApplicationID(bundle);
    settings.runtimeDirectory = runtimeDirectoryOfThisProcess();
    return settings;
}

Result<EndpointContainer> GPGConnectorServiceSettings::container() const {
    return resolveContainer(applicationID, runtimeDirectory, fallbackBase);
}

// confirmations_ copies its pointer before dependencies is moved into handler_. That holds because
// members are initialised in the order of their declaration, so confirmations_ must stay declared
// above handler_.
GPGConnectorService::GPGConnectorService(GPGConnectorServiceSettings settings,
                                         Result<ClientRequirement> clientRequirement,
                                         HandlerDependencies dependencies)
    : settings_(std::move(settings)), clientRequirement_(std::move(clientRequirement)),
      confirmations_(dependencies.confirmations), handler_(std::move(dependencies)) {}

void GPGConnectorService::handOver(std::vector<FileDescriptor> handed) {
    handed_ = std::move(handed);
}

Result<void> GPGConnectorService::start() {
    if (listener_) {
        return {};
    }
    const auto container = settings_.container();
    if (!container) {
        return fail(container.error());
    }
    if (container->usedFallback) {
        Log::error(Log::Category::channel,
                   "There is no runtime directory (XDG_RUNTIME_DIR or /run/user/<uid>); the "
                   "endpoint goes to " +
                       container->path);
    }
    // Checked before the handed sockets are used up, and openListener dereferences the requirement
    // without asking again.
    if (!clientRequirement_) {
        return fail(clientRequirement_.error());
    }
    // Done before the lock is tried, so that holdsActivationSocket is already true when another
    // connector holds the lock; the headless run decides by it whether to wait or leave. The
    // exchange empties handed_, so a repeated start skips this step and finds the checked socket
    // in activationSocket_.
    if (!handed_.empty()) {
        auto adopted = adoptActivationSocket(std::exchange(handed_, {}), container->path);
        if (adopted) {
            activationSocket_ = std::move(*adopted);
        } else {
            Log::error(Log::Category::channel,
                       "The handed socket is not used, since " + adopted.error().message);
        }
    }
    auto instanceLock = InstanceLock::acquire(container->path, settings_.mode);
    if (!instanceLock) {
        return fail(instanceLock.error());
    }
    // Ours, since this connector alone serves the container now: what dead ones left goes.
    removeStaleSockets(container->path);
    GPGTemporaryHome::removeAbandoned();
    handler_.resumeRequests();
    std::string socketPath;
    auto listener = openListener(container->path, socketPath);
    if (!listener) {
        return fail(listener.error());
    }
    // Published only once the listener is open, so whoever reads the file finds a socket to
    // connect to. On failure the locals go in reverse order: the listener closes before the lock
    // is released.
    auto published =
        publishEndpoint(container->path, SecureBytes(serialisedEndpoint(socketPath)).span());
    if (!published) {
        return fail(published.error());
    }
    instanceLock_ = std::move(*instanceLock);
    listener_ = std::move(*listener);
    container_ = container->path;
    publishedEndpoint_ = std::move(*published);
    Log::info(Log::Category::channel, "GPG Connector endpoint published");
    return {};
}

Result<std::unique_ptr<ConnectionListener>>
GPGConnectorService::openListener(const std::string& container, std::string& socketPath) {
    if (!activationSocket_.valid()) {
        socketPath = newSocketPath(container);
        return ConnectionListener::open(socketPath, handler_, *clientRequirement_,
                                        settings_.limits);
    }
    socketPath = container + "/" + activationSocketName;
    // The move below empties activationSocket_, so this flag is what keeps holdsActivationSocket
    // true and lets retireIfQuiet act.
    adopted_ = true;
    return ConnectionListener::adopt(std::move(activationSocket_), socketPath, handler_,
                                     *clientRequirement_, settings_.limits);
}

std::optional<std::chrono::milliseconds>
GPGConnectorService::retireIfQuiet(std::chrono::milliseconds period) {
    if (!listener_ || !adopted_) {
        return period;
    }
    const auto now = ConnectionListener::Clock::now();
    if (confirmations_->hasPending()) {
        lastPendingConfirmation_ = now;
    }
    std::optional<ConnectionListener::Clock::time_point> lastBusy = lastPendingConfirmation_;
    // The listener is asked only after the confirmations have been quiet for the whole period,
    // since its empty answer means it accepts no more. With a period of 60 s, a confirmation last
    // seen pending 20 s ago gives 40 s to wait without asking it.
    if (now - lastPendingConfirmation_ >= period) {
        lastBusy = listener_->retireIfIdleSince(now - period);
    }
    if (!lastBusy) {
        return std::nullopt;
    }
    // Rounded up so the caller does not come back too early, and at least 1 ms so that it never
    // reposts itself without a pause.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(*lastBusy + period - now),
                    std::chrono::milliseconds(1));
}

void GPGConnectorService::stop() {
    // First, so the listener's connections get their answers before they close.
    handler_.stopRequests();
    listener_.reset();
    // Empty unless a start succeeded, so stopping twice or before any start withdraws nothing.
    if (!container_.empty()) {
        withdrawEndpoint(container_, publishedEndpoint_.span());
    }
    container_.clear();
    publishedEndpoint_ = SecureBytes();
    // Last, so a connector that starts next never meets our endpoint; the file stays, since
    // removing a lock file others may have opened would let two take it.
    instanceLock_.reset();
}

void GPGConnectorService::refreshRuntimeStatus(
    std::function<void(GPGConnectorRuntimeStatus)> completion) {
    handler_.refreshRuntimeStatus(std::move(completion));
}

std::string GPGConnectorService::endpointPath() const {
    return container_.empty() ? std::string() : container_ + "/" + endpointFileName;
}

} // namespace ondrik
