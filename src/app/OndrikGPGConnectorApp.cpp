/*
 * Runs the program with its window, from set-up to exit code. The stop signals are watched first,
 * then the QApplication is built, and then the single-instance claim decides whether this process
 * goes on or ends at once. The app object joins service, update checker, model and window: showing
 * the window starts the model, and the end of the event loop stops it. Where the desktop has a
 * tray, closing the window only hides it and the process stays.
 */
#include "app/OndrikGPGConnectorApp.h"

#include "app/SingleInstance.h"
#include "app/SymbolImage.h"
#include "platform/Log.h"
#include "platform/LoginItem.h"
#include "platform/Strings.h"
#include "service/StopSignalWatcher.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>
#include <clocale>
#include <cstdlib>
#include <mutex>

namespace ondrik {

namespace {

// Carries a stop signal from the watcher's thread to the event loop, which
// may not exist yet when the signal comes, or no longer.
class QuitRelay {
public:
    // The request is remembered, so a signal that comes before attach() is posted as soon as an
    // application is there.
    void quit() {
        const std::lock_guard lock(mutex_);
        requested_ = true;
        post();
    }

    void attach(QCoreApplication* application) {
        const std::lock_guard lock(mutex_);
        application_ = application;
        post();
    }

    // Waits for the mutex, so a quit() on the watcher's thread has either finished posting or
    // finds null afterwards; it never posts to a destroyed application.
    void detach() {
        const std::lock_guard lock(mutex_);
        application_ = nullptr;
    }

private:
    // Call with mutex_ held. quit() and attach() both end here, and whichever comes second finds
    // both conditions met and posts.
    void post() {
        if (requested_ && application_ != nullptr) {
            // By name: the queued call is then built inside Qt, which owns it.
            QMetaObject::invokeMethod(application_, "quit", Qt::QueuedConnection);
        }
    }

    std::mutex mutex_;
    QCoreApplication* application_ = nullptr;
    bool requested_ = false;
};

// Declared after the QApplication in run(), so it detaches before the application is destroyed, on
// every return path.
class RelayAttachment {
public:
    RelayAttachment(QuitRelay& relay, QCoreApplication& application) : relay_(relay) {
        relay_.attach(&application);
    }
    ~RelayAttachment() { relay_.detach(); }
    RelayAttachment(const RelayAttachment&) = delete;
    RelayAttachment& operator=(const RelayAttachment&) = delete;

private:
    QuitRelay& relay_;
};

// An unset variable gives nullopt, while one set to nothing gives an empty string.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

QString windowTitle(const BundleInfo& bundle) {
    return QString::fromStdString(
        bundle.string(BundleInfo::nameKey).value_or("Ondrik GPG Connector"));
}

} // namespace

int OndrikGPGConnectorApp::run(int& argc, char** argv, HandlerDependencies handler) {
    // Must outlive the watcher, whose callback refers to it, hence declared first.
    QuitRelay relay;
    // First, so that every thread started below leaves the stop signals to it.
    const StopSignalWatcher watcher([&relay] { relay.quit(); });
    if (!watcher.isWatching()) {
        Log::error(Log::Category::app, "The stop signals could not be watched");
        return 1;
    }
    // Qt sets the locale from the environment, which the engine set-up has
    // replaced with its own; the window keeps the user's language.
    const std::string userLocale = std::setlocale(LC_ALL, nullptr);
    QApplication application(argc, argv);
    // userLocale is a copy of the name, because a later setlocale call may overwrite the string an
    // earlier one returned.
    std::setlocale(LC_ALL, userLocale.c_str());
    const RelayAttachment attachment(relay, application);
    SymbolImage::useAdwaitaTheme();

    SingleInstance instance(environmentValue("XDG_RUNTIME_DIR"));
    // Claimed before the app object exists, so a second launch builds no service, model or tray
    // icon.
    if (instance.claim() == SingleInstance::Claim::handedOver) {
        Log::info(Log::Category::app, "The connector already runs; its window was shown");
        return 0;
    }
    OndrikGPGConnectorApp app(BundleInfo::main(), std::move(handler));
    connect(&instance, &SingleInstance::showRequested, &app, &OndrikGPGConnectorApp::showWindow);
    app.showWindow();
    // On return the locals go in reverse order: app, instance, attachment, application, watcher
    // and last the relay.
    return QApplication::exec();
}

// The order of the members matters: the model's callbacks reach service_ and checker_, and the
// view refers to the model, so each is declared after what it uses and destroyed before it.
OndrikGPGConnectorApp::OndrikGPGConnectorApp(const BundleInfo& bundle, HandlerDependencies handler)
    : executor_(this), service_(GPGConnectorServiceSettings::forThisProcess(bundle, "window"),
                                ClientRequirement::fromBundle(bundle), std::move(handler)),
      model_(dependencies(bundle), executor_), view_(model_) {
    view_.setWindowTitle(windowTitle(bundle));
    view_.setWindowIcon(SymbolImage::icon(Symbol::connected, SymbolColor::green()));
    view_.resize(ConnectorStatusView::idealWidth, ConnectorStatusView::idealHeight);
    view_.installEventFilter(this);
    // Fires on every show, not just the first, so bringing back a hidden window also refreshes the
    // status.
    connect(&view_, &ConnectorStatusView::appeared, &model_, &ConnectorViewModel::start);
    // Logout and stop signals end the event loop too, so this one path
    // withdraws the endpoint however the program ends.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &model_,
            &ConnectorViewModel::stop);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        addTrayIcon();
    }
}

// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the full types to delete them.
OndrikGPGConnectorApp::~OndrikGPGConnectorApp() = default;

void OndrikGPGConnectorApp::showWindow() {
    view_.show();
    // Clears only the minimized bit and adds the active one, so a maximized window comes back
    // maximized.
    view_.setWindowState((view_.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    view_.raise();
    view_.activateWindow();
}

bool OndrikGPGConnectorApp::eventFilter(QObject* watched, QEvent* event) {
    // With a tray icon to come back through, closing the window keeps the
    // connector serving; without one, closing is quitting.
    if (watched == &view_ && event->type() == QEvent::Close && trayIcon_) {
        // Ignoring the event refuses the close, and returning true keeps it from reaching the
        // view's own handler.
        event->ignore();
        view_.hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Called while model_ and view_ are not built yet, so it must not touch them. The callbacks
// capture this and hold only as long as the app object lives.
ConnectorViewModelDependencies OndrikGPGConnectorApp::dependencies(const BundleInfo& bundle) {
    return {
        .startService = [this] { return service_.start(); },
        .stopService = [this] { service_.stop(); },
        .refreshStatus =
            [this](ConnectorRuntimeCoordinator::StatusCompletion completion) {
                service_.refreshRuntimeStatus(std::move(completion));
            },
        .checkForUpdates =
            [this](const BundleInfo& checked, ConnectorUpdateChecker::Completion completion) {
                checker_.check(checked, std::move(completion));
            },
        .loginItem =
            std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::forThisProcess()),
        .openURL =
            [](const UpdateURL& url) {
                QDesktopServices::openUrl(QUrl(QString::fromStdString(url.text)));
            },
        .bundle = bundle,
    };
}

void OndrikGPGConnectorApp::addTrayIcon() {
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction(QString::fromStdString(Strings::localized("connector.tray.show", "Show")),
                         this, &OndrikGPGConnectorApp::showWindow);
    trayMenu_->addAction(QString::fromStdString(Strings::localized("connector.tray.quit", "Quit")),
                         QCoreApplication::instance(), &QCoreApplication::quit);
    trayIcon_ = std::make_unique<QSystemTrayIcon>(
        SymbolImage::icon(Symbol::connected, SymbolColor::green()));
    trayIcon_->setToolTip(view_.windowTitle());
    // The icon does not take ownership of the menu. trayMenu_ keeps it, and being declared before
    // trayIcon_ it is destroyed after the icon.
    trayIcon_->setContextMenu(trayMenu_.get());
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    showWindow();
                }
            });
    trayIcon_->show();
    // With the tray icon as the way back, losing the last window must not end the event loop; the
    // menu's Quit or a stop signal does.
    QApplication::setQuitOnLastWindowClosed(false);
}

} // namespace ondrik
