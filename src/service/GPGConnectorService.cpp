#include "service/GPGConnectorService.h"

#include "platform/Log.h"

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

GPGConnectorService::GPGConnectorService(GPGConnectorServiceSettings settings,
                                         Result<ClientRequirement> clientRequirement,
                                         HandlerDependencies dependencies)
    : settings_(std::move(settings)), clientRequirement_(std::move(clientRequirement)),
      handler_(std::move(dependencies)) {}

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
    if (!clientRequirement_) {
        return fail(clientRequirement_.error());
    }
    auto instanceLock = InstanceLock::acquire(container->path, settings_.mode);
    if (!instanceLock) {
        return fail(instanceLock.error());
    }
    const std::string socketPath = newSocketPath(container->path);
    auto listener =
        ConnectionListener::open(socketPath, handler_, *clientRequirement_, settings_.limits);
    if (!listener) {
        return fail(listener.error());
    }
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

void GPGConnectorService::stop() {
    listener_.reset();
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
