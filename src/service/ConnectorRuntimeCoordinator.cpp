/*
 * Starts and stops the listener through injected functions, and merges overlapping status requests
 * into one detection. The first request starts it and later ones queue beside it; the result is
 * posted to the executor, which hands it to all of them. The state is used without a lock, so
 * everything but the detection's own callback must run on that executor.
 */
#include "service/ConnectorRuntimeCoordinator.h"

#include <utility>

namespace ondrik {

ConnectorRuntimeCoordinator::ConnectorRuntimeCoordinator(StartService startService,
                                                         StopService stopService,
                                                         RefreshStatus refreshStatus,
                                                         MainExecutor& executor)
    : startService_(std::move(startService)), stopService_(std::move(stopService)),
      refreshStatus_(std::move(refreshStatus)), executor_(executor) {}

ConnectorRuntimeCoordinator::~ConnectorRuntimeCoordinator() = default;

Result<void> ConnectorRuntimeCoordinator::start() {
    if (isListenerRunning_) {
        return {};
    }
    Result<void> started = startService_();
    // Set from the outcome, so stop() does nothing after a failed start.
    isListenerRunning_ = started.has_value();
    return started;
}

void ConnectorRuntimeCoordinator::stop() {
    if (!isListenerRunning_) {
        return;
    }
    stopService_();
    isListenerRunning_ = false;
}

void ConnectorRuntimeCoordinator::refresh(StatusCompletion completion) {
    if (state_->pending) {
        state_->pending->waiters.push_back(std::move(completion));
        return;
    }
    beginRefresh(std::move(completion));
}

void ConnectorRuntimeCoordinator::beginRefresh(StatusCompletion completion) {
    const std::uint64_t id = ++state_->lastRefreshId;
    // Recorded before the detection starts, so requests made from now on join it.
    state_->pending = PendingRefresh{id, {}};
    state_->pending->waiters.push_back(std::move(completion));
    // Captures the executor's address and a weak pointer, not the coordinator, which may be gone
    // when the result arrives.
    refreshStatus_([weakState = std::weak_ptr<State>(state_), id,
                    executor = &executor_](GPGConnectorRuntimeStatus status) {
        executor->post([weakState, id, finished = std::move(status)] {
            finishRefresh(weakState, id, finished);
        });
    });
}

// The pending refresh is cleared before anyone hears back, so a waiter that
// asks again starts a fresh detection instead of joining the finished one.
void ConnectorRuntimeCoordinator::finishRefresh(const std::weak_ptr<State>& weakState,
                                                std::uint64_t id,
                                                const GPGConnectorRuntimeStatus& status) {
    const std::shared_ptr<State> state = weakState.lock();
    // The id keeps a repeated result from ending a later detection: a second result for 1 is
    // dropped while 2 is pending.
    if (!state || !state->pending || state->pending->id != id) {
        return;
    }
    // Moved into a local, as a waiter may call refresh() and fill pending again during the loop.
    // The shared pointer above keeps the state alive meanwhile.
    const std::vector<StatusCompletion> waiters = std::move(state->pending->waiters);
    state->pending.reset();
    for (const StatusCompletion& waiter : waiters) {
        waiter(status);
    }
}

} // namespace ondrik
