#pragma once

#include "platform/BundleInfo.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"
#include "update/ConnectorUpdateConfiguration.h"
#include "update/ConnectorUpdateHTTPClient.h"
#include "update/ConnectorUpdateStatus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ondrik {

// Runs a manual update check: the bundle's update settings, the signed
// manifest fetched within tight limits, verified and compared with the
// running connector. Checks run on the checker's own queue, which is free
// while a check waits for the network.
class ConnectorUpdateChecker {
public:
    using Completion = std::function<void(Result<ConnectorUpdateStatus>)>;

    static constexpr std::int64_t maximumManifestBytes = 131'072;
    static constexpr std::int64_t maximumRedirects = 5;

    explicit ConnectorUpdateChecker(UpdateSessionConfiguration sessionConfiguration = {});
    // A check still waiting for the network ends with the cancellation error.
    ~ConnectorUpdateChecker();

    ConnectorUpdateChecker(const ConnectorUpdateChecker&) = delete;
    ConnectorUpdateChecker& operator=(const ConnectorUpdateChecker&) = delete;

    // Available, manual only or up to date, else the error that ended the check; the
    // completion runs once, on the checker's queue. One check at a time is the caller's rule.
    void check(BundleInfo bundle, Completion completion);

private:
    void begin(const BundleInfo& bundle, Completion completion);
    void fetch(ConnectorUpdateConfiguration configuration, BundleInfo bundle,
               Completion completion);
    void finish(Result<ConnectorUpdateHTTPResponse> loaded,
                const ConnectorUpdateConfiguration& configuration, const BundleInfo& bundle,
                const Completion& completion);

    UpdateSessionConfiguration sessionConfiguration_;
    std::mutex mutex_;
    std::shared_ptr<ConnectorUpdateHTTPClient> running_;
    bool stopping_ = false;
    // Declared last, so it is destroyed first: the finishing work it still holds runs while
    // everything above exists.
    SerialQueue queue_;
};

} // namespace ondrik
