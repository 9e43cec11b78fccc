/*
 * Turns the outcomes of starting the service, reading its status, checking for updates and
 * switching autostart into the properties the window reads. Work enters through the public calls
 * and comes back through callbacks from the runtime, the update checker and the executor; a signal
 * goes out only when a value really changes. While another connector holds the instance lock, a
 * timer that renews itself tries the start again until it succeeds or fails for a different
 * reason. Delayed and cross-thread callbacks share the alive flag with the model and read it
 * before they touch a member.
 */
#include "app/ConnectorViewModel.h"

#include "platform/Log.h"
#include "protocol/ConnectorError.h"
#include "service/InstanceLock.h"

#include <utility>
#include <variant>

namespace ondrik {

// The later initializers read dependencies_, not the moved-from parameter. That works because
// dependencies_ is declared before runtime_ and launchAtLogin_, so keep that order. loginItem must
// not be null, as it is dereferenced here.
ConnectorViewModel::ConnectorViewModel(ConnectorViewModelDependencies dependencies,
                                       MainExecutor& executor, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), executor_(executor),
      runtime_(dependencies_.startService, dependencies_.stopService, dependencies_.refreshStatus,
               executor),
      launchAtLogin_(dependencies_.loginItem->status() == LoginItemStatus::enabled) {}

ConnectorViewModel::~ConnectorViewModel() {
    *alive_ = false;
}

namespace {

// Domain and code must both match; any other failed start counts as a real error and is shown to
// the user.
bool isServedElsewhereFailure(const Result<void>& started) {
    return !started && started.error().domain == InstanceLock::errorDomain &&
           started.error().code == InstanceLock::alreadyRunningCode;
}

} // namespace

void ConnectorViewModel::start() {
    applyStart(runtime_.start());
}

// A lock held elsewhere is not treated as an error: the retry is scheduled and the status is still
// fetched, so the window can show it. Any other failure shows its message and ends here.
void ConnectorViewModel::applyStart(const Result<void>& started) {
    setServedElsewhere(isServedElsewhereFailure(started));
    if (!started && !isServedElsewhere_) {
        setServing(false);
        setErrorMessage(started.error().message);
        return;
    }
    if (isServedElsewhere_) {
        scheduleTakeOver();
    }
    // The coordinator drops its waiters with itself, so this never outlives the model.
    runtime_.refresh([this](const GPGConnectorRuntimeStatus& status) { apply(status); });
}

// The lock alone is tried until it is free, so no status is detected again each second.
void ConnectorViewModel::takeOverWhenFree() {
    // Cleared before the retry, or scheduleTakeOver() would take this fired timer for a pending
    // one and the polling would end after a single try.
    takeOverScheduled_ = false;
    // A stop() or a successful start() may have come while the timer ran; the chain of retries
    // then ends here.
    if (!isServedElsewhere_) {
        return;
    }
    const Result<void> started = runtime_.start();
    if (isServedElsewhereFailure(started)) {
        scheduleTakeOver();
        return;
    }
    applyStart(started);
}

void ConnectorViewModel::scheduleTakeOver() {
    // Several start() calls while the lock is held share one timer: the first exchange returns
    // false and schedules, the next returns true and leaves.
    if (std::exchange(takeOverScheduled_, true)) {
        return;
    }
    executor_.postAfter(takeOverPollInterval, [this, alive = alive_] {
        if (*alive) {
            takeOverWhenFree();
        }
    });
}

void ConnectorViewModel::refresh() {
    start();
}

void ConnectorViewModel::stop() {
    // The listener stops first. Clearing the elsewhere state then keeps a pending take-over timer
    // from starting it again.
    runtime_.stop();
    setServedElsewhere(false);
    setServing(false);
}

void ConnectorViewModel::apply(const GPGConnectorRuntimeStatus& status) {
    if (gpgmeVersion_ != status.gpgmeVersion || gpgVersion_ != status.gpgVersion) {
        gpgmeVersion_ = status.gpgmeVersion;
        gpgVersion_ = status.gpgVersion;
        emit versionsChanged();
    }
    // A status may arrive after the listener has stopped; it still updates the versions but must
    // not mark the connector as serving.
    if (!runtime_.isListenerRunning() && !isServedElsewhere_) {
        setServing(false);
        return;
    }
    const bool serving =
        status.isGPGMEAvailable && status.gpgmeVersion.has_value() && !status.gpgmeVersion->empty();
    // GPGME reported as available but with an empty version counts as not serving. A good status
    // also clears an earlier error message.
    setServing(serving);
    setErrorMessage(serving ? std::nullopt
                            : std::optional(ConnectorError::gpgUnavailable().description()));
}

void ConnectorViewModel::setLaunchAtLogin(bool enabled) {
    LoginItem& loginItem = *dependencies_.loginItem;
    const Result<void> changed = enabled ? loginItem.registerItem() : loginItem.unregisterItem();
    // The switch shows what the system did, not what was asked.
    const bool actual = loginItem.status() == LoginItemStatus::enabled;
    if (std::exchange(launchAtLogin_, actual) != actual) {
        emit launchAtLoginChanged();
    }
    if (!changed) {
        setErrorMessage(changed.error().message);
    }
}

void ConnectorViewModel::checkForUpdates() {
    if (std::holds_alternative<ConnectorUpdateStatus::Checking>(updateStatus_.value)) {
        return;
    }
    setUpdateStatus({ConnectorUpdateStatus::Checking{}});
    // The result may come after the model is gone; only the executor, which outlives it, and
    // the alive flag are touched before the flag is read.
    dependencies_.checkForUpdates(
        dependencies_.bundle,
        [this, &executor = executor_, alive = alive_](Result<ConnectorUpdateStatus> checked) {
            // The flag is read inside the posted work, on the thread that also destroys the model,
            // so the model cannot vanish between the test and the update.
            executor.post([this, alive, checked = std::move(checked)]() mutable {
                if (!*alive) {
                    return;
                }
                setUpdateStatus(checked ? std::move(*checked)
                                        : ConnectorUpdateStatus{ConnectorUpdateStatus::Failed{
                                              checked.error().message}});
            });
        });
}

void ConnectorViewModel::openDownloadPage() {
    if (const auto* available =
            std::get_if<ConnectorUpdateStatus::Available>(&updateStatus_.value)) {
        dependencies_.openURL(available->downloadURL);
    } else if (const auto* manual =
                   std::get_if<ConnectorUpdateStatus::ManualOnly>(&updateStatus_.value)) {
        dependencies_.openURL(manual->downloadURL);
    }
}

void ConnectorViewModel::openReleaseNotes() {
    const auto* available = std::get_if<ConnectorUpdateStatus::Available>(&updateStatus_.value);
    if (available != nullptr && available->releaseNotes) {
        dependencies_.openURL(*available->releaseNotes);
    }
}

void ConnectorViewModel::setServing(bool serving) {
    if (std::exchange(isServing_, serving) != serving) {
        emit isServingChanged();
    }
}

void ConnectorViewModel::setServedElsewhere(bool servedElsewhere) {
    if (std::exchange(isServedElsewhere_, servedElsewhere) != servedElsewhere) {
        if (servedElsewhere) {
            Log::info(Log::Category::app,
                      "Another connector of this user serves; the window shows its state");
        }
        // The elsewhere flag has no signal of its own, so a receiver of this one has to read both
        // isServing() and isServedElsewhere().
        emit isServingChanged();
    }
}

void ConnectorViewModel::setErrorMessage(std::optional<std::string> message) {
    if (errorMessage_ != message) {
        errorMessage_ = std::move(message);
        emit errorMessageChanged();
    }
}

void ConnectorViewModel::setUpdateStatus(ConnectorUpdateStatus status) {
    if (!(updateStatus_ == status)) {
        updateStatus_ = std::move(status);
        emit updateStatusChanged();
    }
}

} // namespace ondrik
