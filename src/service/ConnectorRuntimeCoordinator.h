#pragma once

#include "handler/GPGConnectorRuntimeStatus.h"
#include "platform/Result.h"
#include "service/MainExecutor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ondrik {

// Owns whether the connector's listener runs and shares one engine detection
// among everyone who asks for the runtime status while it is under way.
// Every member is called on the main executor.
class ConnectorRuntimeCoordinator {
public:
    using StatusCompletion = std::function<void(GPGConnectorRuntimeStatus)>;
    using StartService = std::function<Result<void>()>;
    using StopService = std::function<void()>;
    // Detects the engine and calls the completion once, later, on any thread.
    using RefreshStatus = std::function<void(StatusCompletion)>;

    // The executor must outlive every detection the coordinator starts, since
    // a late result still travels through it.
    ConnectorRuntimeCoordinator(StartService startService, StopService stopService,
                                RefreshStatus refreshStatus, MainExecutor& executor);
    ~ConnectorRuntimeCoordinator();

    ConnectorRuntimeCoordinator(const ConnectorRuntimeCoordinator&) = delete;
    ConnectorRuntimeCoordinator& operator=(const ConnectorRuntimeCoordinator&) = delete;

    // A failed start leaves the listener stopped, so the next start tries again.
    Result<void> start();
    void stop();
    bool isListenerRunning() const { return isListenerRunning_; }

    // Joins the detection under way, or starts one when none is.
    void refresh(StatusCompletion completion);

private:
    struct PendingRefresh {
        std::uint64_t id = 0;
        std::vector<StatusCompletion> waiters;
    };

    // Waiters live here rather than in the engine's callback: destroying the
    // coordinator drops them, and a late result then reaches no one.
    struct State {
        std::optional<PendingRefresh> pending;
        std::uint64_t lastRefreshId = 0;
    };

    void beginRefresh(StatusCompletion completion);
    static void finishRefresh(const std::weak_ptr<State>& weakState, std::uint64_t id,
                              const GPGConnectorRuntimeStatus& status);

    StartService startService_;
    StopService stopService_;
    RefreshStatus refreshStatus_;
    MainExecutor& executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool isListenerRunning_ = false;
};

} // namespace ondrik
