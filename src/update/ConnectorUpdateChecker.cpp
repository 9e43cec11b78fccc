/*
 * Takes a check from the bundle's settings to a status in steps on queue_: begin resolves the
 * settings, fetch starts the transfer, and finish judges the response and has the manifest
 * verified. The transfer runs on the HTTP client's own thread, and its callback only submits the
 * last step. running_ keeps that client alive meanwhile; mutex_ guards it and stopping_, through
 * which the destructor cancels a transfer.
 */
#include "update/ConnectorUpdateChecker.h"

#include "update/ConnectorUpdateManifest.h"
#include "update/ConnectorUpdateTransportError.h"
#include "update/ConnectorUpdateVerificationError.h"

#include <chrono>
#include <string_view>
#include <utility>

namespace ondrik {

namespace {

constexpr long acceptedStatus = 200;
constexpr auto requestTimeout = std::chrono::seconds(60);

std::string bundleText(const BundleInfo& bundle, const char* key) {
    return bundle.string(key).value_or("0");
}

Result<ConnectorUpdateHTTPResponse> judged(Result<ConnectorUpdateHTTPResponse> loaded,
                                           const UpdateURL& manifestURL) {
    if (!loaded) {
        // Errors of the transport's own domain become one verification error, while others, such
        // as a libcurl failure, pass through unchanged.
        if (loaded.error().domain == ConnectorUpdateTransportError::domain) {
            return ConnectorUpdateVerificationError::invalidResponse();
        }
        return loaded;
    }
    // The client returns any final status, even a redirect code without a Location, so everything
    // but 200 is refused here. The size and origin tests apply to the response as delivered, with
    // the URL of its last hop.
    if (loaded->statusCode != acceptedStatus ||
        loaded->data.size() >
            static_cast<std::size_t>(ConnectorUpdateChecker::maximumManifestBytes) ||
        !ConnectorUpdateHTTPClient::isSameOrigin(manifestURL, loaded->url)) {
        return ConnectorUpdateVerificationError::invalidResponse();
    }
    return loaded;
}

Result<ConnectorUpdateStatus> statusOf(const ConnectorUpdateHTTPResponse& response,
                                       const ConnectorUpdateConfiguration& configuration,
                                       const BundleInfo& bundle) {
    const auto manifest = ConnectorUpdateManifest::decode(response.data);
    if (!manifest) {
        return fail(manifest.error());
    }
    const auto newer = ConnectorUpdateManifest::verify(
        *manifest, bundleText(bundle, BundleInfo::versionKey),
        bundleText(bundle, BundleInfo::buildNumberKey), configuration.publicKey);
    if (!newer) {
        return fail(newer.error());
    }
    // A manifest that verifies but is not newer is a normal result, not an error.
    if (!*newer) {
        return ConnectorUpdateStatus{ConnectorUpdateStatus::UpToDate{}};
    }
    return ConnectorUpdateStatus{ConnectorUpdateStatus::Available{
        manifest->version, manifest->downloadURL, manifest->releaseNotesURL}};
}

} // namespace

ConnectorUpdateChecker::ConnectorUpdateChecker(UpdateSessionConfiguration sessionConfiguration)
    : sessionConfiguration_(std::move(sessionConfiguration)) {}

ConnectorUpdateChecker::~ConnectorUpdateChecker() {
    // Declared outside the lock's scope, so the client is released after mutex_ is free. Dropping
    // the last reference joins its worker, whose callback still submits to queue_; that works
    // because members are destroyed only after this body ends.
    std::shared_ptr<ConnectorUpdateHTTPClient> running;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        running = std::move(running_);
    }
    if (running) {
        running->cancel();
    }
}

void ConnectorUpdateChecker::check(BundleInfo bundle, Completion completion) {
    queue_.submit([this, bundle = std::move(bundle), completion = std::move(completion)]() mutable {
        begin(bundle, std::move(completion));
    });
}

void ConnectorUpdateChecker::begin(const BundleInfo& bundle, Completion completion) {
    using Resolution = ConnectorUpdateConfiguration::Resolution;
    const Resolution resolution = ConnectorUpdateConfiguration::resolve(bundle);
    // Settings without a signed manifest end the check here, with no network access.
    if (const auto* manual = std::get_if<Resolution::ManualOnly>(&resolution.value)) {
        completion(ConnectorUpdateStatus{ConnectorUpdateStatus::ManualOnly{manual->downloadURL}});
        return;
    }
    const auto* signedCheck = std::get_if<Resolution::Signed>(&resolution.value);
    if (signedCheck == nullptr) {
        completion(fail(ConnectorUpdateVerificationError::configurationInvalid().toError()));
        return;
    }
    fetch(signedCheck->configuration, bundle, std::move(completion));
}

// The client reports on its own thread; the result comes back to this queue to be judged.
void ConnectorUpdateChecker::fetch(ConnectorUpdateConfiguration configuration, BundleInfo bundle,
                                   Completion completion) {
    auto client = std::make_shared<ConnectorUpdateHTTPClient>(
        sessionConfiguration_, maximumManifestBytes, maximumRedirects);
    {
        // A check that was still queued when destruction began gets a client cancelled in advance.
        // load then reports the cancellation at once, so the completion still runs.
        const std::lock_guard lock(mutex_);
        if (!stopping_) {
            running_ = client;
        } else {
            client->cancel();
        }
    }
    UpdateRequest request{
        configuration.manifestURL, {{"Accept", "application/json"}}, requestTimeout};
    // The callback holds a plain this. It stays valid because the client's destructor joins the
    // worker before the checker's members go.
    client->load(std::move(request), [this, configuration = std::move(configuration),
                                      bundle = std::move(bundle),
                                      completion = std::move(completion)](
                                         Result<ConnectorUpdateHTTPResponse> loaded) mutable {
        queue_.submit([this, loaded = std::move(loaded), configuration = std::move(configuration),
                       bundle = std::move(bundle), completion = std::move(completion)]() mutable {
            finish(std::move(loaded), configuration, bundle, completion);
        });
    });
}

void ConnectorUpdateChecker::finish(Result<ConnectorUpdateHTTPResponse> loaded,
                                    const ConnectorUpdateConfiguration& configuration,
                                    const BundleInfo& bundle, const Completion& completion) {
    // Declared first, so it is released last, after the completion has run. Its destructor then
    // joins the worker from the queue's thread; the worker has only to return from its submit. It
    // is empty when the checker's destructor took the client first.
    std::shared_ptr<ConnectorUpdateHTTPClient> finished;
    {
        const std::lock_guard lock(mutex_);
        finished = std::move(running_);
    }
    const auto response = judged(std::move(loaded), configuration.manifestURL);
    if (!response) {
        completion(fail(response.error()));
        return;
    }
    completion(statusOf(*response, configuration, bundle));
}

} // namespace ondrik
