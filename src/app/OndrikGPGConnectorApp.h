#pragma once

#include "app/ConnectorStatusView.h"
#include "app/ConnectorViewModel.h"
#include "app/QtMainExecutor.h"
#include "platform/BundleInfo.h"
#include "service/GPGConnectorService.h"
#include "update/ConnectorUpdateChecker.h"

#include <QObject>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace ondrik {

// The program with its window: the real service, update checker, autostart
// entry and URL opener behind one model, the status window on it, and the
// endpoint withdrawn however the program ends.
class OndrikGPGConnectorApp : public QObject {
    Q_OBJECT

public:
    // Runs until the user quits, the session ends or a stop signal comes;
    // returns the exit code. A second launch shows the first one's window and
    // returns 0 at once. The service's requests are handled on what handler gives.
    static int run(int& argc, char** argv, HandlerDependencies handler);

    // Needs the QApplication.
    OndrikGPGConnectorApp(const BundleInfo& bundle, HandlerDependencies handler);
    ~OndrikGPGConnectorApp() override;

    OndrikGPGConnectorApp(const OndrikGPGConnectorApp&) = delete;
    OndrikGPGConnectorApp& operator=(const OndrikGPGConnectorApp&) = delete;

    void showWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ConnectorViewModelDependencies dependencies(const BundleInfo& bundle);
    void addTrayIcon();

    QtMainExecutor executor_;
    GPGConnectorService service_;
    ConnectorUpdateChecker checker_;
    ConnectorViewModel model_;
    ConnectorStatusView view_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
};

} // namespace ondrik
