#pragma once

#include "handler/GPGConnectorRuntimeStatus.h"
#include "platform/BundleInfo.h"
#include "platform/LoginItem.h"
#include "service/ConnectorRuntimeCoordinator.h"
#include "service/MainExecutor.h"
#include "update/ConnectorUpdateChecker.h"
#include "update/ConnectorUpdateStatus.h"
#include "update/UpdateURL.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ondrik {

// What the model is built on; the program passes the real service, checker,
// autostart entry and URL opener, tests pass fakes.
struct ConnectorViewModelDependencies {
    ConnectorRuntimeCoordinator::StartService startService;
    ConnectorRuntimeCoordinator::StopService stopService;
    ConnectorRuntimeCoordinator::RefreshStatus refreshStatus;
    // Runs one update check; the completion may come on any thread.
    std::function<void(const BundleInfo&, ConnectorUpdateChecker::Completion)> checkForUpdates;
    std::shared_ptr<LoginItem> loginItem;
    std::function<void(const UpdateURL&)> openURL;
    BundleInfo bundle;
};

// The one object behind the status window, confined to the main thread.
// Each property announces its changes through its signal.
class ConnectorViewModel : public QObject {
    Q_OBJECT

public:
    // The executor must be the main thread's and outlive the model.
    ConnectorViewModel(ConnectorViewModelDependencies dependencies, MainExecutor& executor,
                       QObject* parent = nullptr);
    ~ConnectorViewModel() override;

    ConnectorViewModel(const ConnectorViewModel&) = delete;
    ConnectorViewModel& operator=(const ConnectorViewModel&) = delete;

    bool isServing() const { return isServing_; }
    // Another connector of the user (the systemd unit, say) serves, and the window shows its
    // state; it takes over serving within a second of that one's end.
    bool isServedElsewhere() const { return isServedElsewhere_; }
    const std::optional<std::string>& gpgmeVersion() const { return gpgmeVersion_; }
    const std::optional<std::string>& gpgVersion() const { return gpgVersion_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const ConnectorUpdateStatus& updateStatus() const { return updateStatus_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    const BundleInfo& bundle() const { return dependencies_.bundle; }

    // Starts the listener unless it runs, then shows a fresh status.
    void start();
    void refresh();
    // At termination: the endpoint is withdrawn.
    void stop();
    void setLaunchAtLogin(bool enabled);
    // Ignored while a check runs.
    void checkForUpdates();
    void openDownloadPage();
    void openReleaseNotes();

    // How often the window looks whether the connector serving elsewhere has ended.
    static constexpr std::chrono::seconds takeOverPollInterval{1};

signals:
    void isServingChanged();
    void versionsChanged();
    void errorMessageChanged();
    void updateStatusChanged();
    void launchAtLoginChanged();

private:
    void applyStart(const Result<void>& started);
    void takeOverWhenFree();
    void scheduleTakeOver();
    void apply(const GPGConnectorRuntimeStatus& status);
    void setServing(bool serving);
    void setServedElsewhere(bool servedElsewhere);
    void setErrorMessage(std::optional<std::string> message);
    void setUpdateStatus(ConnectorUpdateStatus status);

    ConnectorViewModelDependencies dependencies_;
    MainExecutor& executor_;
    ConnectorRuntimeCoordinator runtime_;
    bool isServing_ = false;
    bool isServedElsewhere_ = false;
    bool takeOverScheduled_ = false;
    std::optional<std::string> gpgmeVersion_;
    std::optional<std::string> gpgVersion_;
    std::optional<std::string> errorMessage_;
    ConnectorUpdateStatus updateStatus_;
    bool launchAtLogin_ = false;
    // Late results from other threads check this before touching the model.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ondrik
