/*
 * Drives the real status window on an offscreen Qt application and checks what its widgets show,
 * with the service, the update check, the login item and the URL opener replaced by fakes. A test
 * builds a Window, sets the fake results in its public fields, triggers the model through start()
 * or a click, and then reads the widgets by object name. Status requests are answered at once from
 * a field, while an update check stays open until the test completes it. Many tests also save a
 * screenshot, which is written to disk but not compared with anything.
 */
#include "app/ConnectorStatusView.h"

#include "app/ConnectorViewModel.h"
#include "app/OffscreenApplication.h"
#include "app/QtMainExecutor.h"
#include "platform/Strings.h"
#include "service/InstanceLock.h"
#include "support/GermanLocale.h"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <gtest/gtest.h>
#include <libintl.h>
#include <memory>
#include <string>
#include <vector>

namespace ondrik {
namespace {

using testing::offscreenApplication;
using testing::waitUntil;

// Holds the login item's state in memory, so a test can both read what the switch did and decide
// whether the next registration fails.
class FakeLoginItem final : public LoginItem {
public:
    Result<void> registerItem() override {
        // Tested before current changes, so a failed registration leaves the status as it was. The
        // failure is not used up: it applies to later registrations too until a test clears it.
        if (failure) {
            return fail(*failure);
        }
        current = LoginItemStatus::enabled;
        return {};
    }
    Result<void> unregisterItem() override {
        current = LoginItemStatus::notRegistered;
        return {};
    }
    LoginItemStatus status() const override { return current; }

    LoginItemStatus current = LoginItemStatus::notRegistered;
    std::optional<Error> failure;
};

// The text must be one that UpdateURL::parse accepts, because the result is used without a check;
// the callers pass fixed absolute URLs.
UpdateURL url(const char* text) {
    return *UpdateURL::parse(text);
}

// A model on fake services, and the window on it.
class Window {
public:
    explicit Window(BundleInfo bundle = BundleInfo({{BundleInfo::versionKey, "1.4.0"},
                                                    {BundleInfo::buildNumberKey, "37"}})) {
        // Qt needs its application object before the first widget is constructed, so this comes
        // before the view is made.
        offscreenApplication();
        // The lambdas capture this, so the model may only be used while the Window stays at its
        // address. The QObject member rules out copying and moving it.
        ConnectorViewModelDependencies dependencies{
            .startService = [this] { return started; },
            .stopService = [this] { ++stops; },
            .refreshStatus =
                [this](ConnectorRuntimeCoordinator::StatusCompletion completion) {
                    // Counts the request and answers inside the same call with the present value
                    // of status, so a test has to set status before it triggers a refresh.
                    ++refreshes;
                    completion(status);
                },
            .checkForUpdates =
                [this](const BundleInfo&, ConnectorUpdateChecker::Completion completion) {
                    // Stored instead of called, which keeps the check running for as long as a
                    // test wants to look at that state; finishCheck() ends it.
                    checks.push_back(std::move(completion));
                },
            .loginItem = loginItem,
            .openURL = [this](const UpdateURL& opened) { openedURLs.push_back(opened.text); },
            .bundle = std::move(bundle),
        };
        model = std::make_unique<ConnectorViewModel>(std::move(dependencies), executor);
        view = std::make_unique<ConnectorStatusView>(*model);
        view->resize(ConnectorStatusView::idealWidth, ConnectorStatusView::idealHeight);
        // Needed for shown(): isVisible() is false for a child while its window is hidden.
        view->show();
    }

    void start() {
        model->start();
        // Runs the event loop for 20 ms, so that work queued on it can reach the widgets before
        // the test reads them.
        QTest::qWait(20);
    }

    void finishCheck(Result<ConnectorUpdateStatus> outcome) {
        // ASSERT_FALSE needs a function returning void and leaves only this one; the calling test
        // goes on after the failure.
        ASSERT_FALSE(checks.empty());
        // Completes the latest check but keeps it in the list, so checks.size() still counts the
        // checks asked for, finished or not.
        checks.back()(std::move(outcome));
        QTest::qWait(20);
    }

    // The name must be the object name of a descendant of the view that is a T. Otherwise the test
    // fails with the name in its message and the result is null.
    template <class T> T* find(const char* name) const {
        T* found = view->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    bool shown(const char* name) const { return find<QWidget>(name)->isVisible(); }

    void saveScreenshot(const std::string& name) const {
        QDir().mkpath(QStringLiteral(ONDRIK_SCREENSHOT_DIRECTORY));
        const QString path =
            QStringLiteral(ONDRIK_SCREENSHOT_DIRECTORY "/") + QString::fromStdString(name + ".png");
        EXPECT_TRUE(view->grab().save(path)) << path.toStdString();
    }

    Result<void> started = Result<void>();
    // The second value appears in the gpgmeValue label and the third in gnupgValue.
    GPGConnectorRuntimeStatus status{true, "1.18.0", "2.2.40"};
    int stops = 0;
    int refreshes = 0;
    std::vector<ConnectorUpdateChecker::Completion> checks;
    std::vector<std::string> openedURLs;
    // Shared with the model, so a test can change the fake after the window is built.
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    // Members are destroyed in reverse order, so the order from here on matters: the view goes
    // before the model it refers to, the model before its executor, and the executor before this
    // context. The fields the lambdas write to stand above and outlive them all.
    QObject context;
    QtMainExecutor executor{&context};
    std::unique_ptr<ConnectorViewModel> model;
    std::unique_ptr<ConnectorStatusView> view;
};

TEST(ConnectorStatusViewTest, ServingShowsReadyVersionsAndNoBanner) {
    Window window;
    window.start();

    EXPECT_EQ(window.text("title"), "Ondrik GPG Connector");
    EXPECT_EQ(window.text("subtitle"), "System GPG is securely available to Ondrik.");
    EXPECT_EQ(window.text("connectionValue"), "Ready");
    EXPECT_EQ(window.text("gnupgValue"), "2.2.40");
    EXPECT_EQ(window.text("gpgmeValue"), "1.18.0");
    EXPECT_EQ(window.text("transportValue"), "Private Unix socket, signed clients only");
    EXPECT_EQ(window.text("connectorVersionValue"), "1.4.0 (37)");
    EXPECT_EQ(window.text("protocolVersionValue"), QString::fromUtf8("1\u20132"));
    EXPECT_EQ(window.find<QLabel>("connectionValue")->accessibleName(), "Connection: Ready");
    EXPECT_TRUE(window.find<QLabel>("gnupgValue")->textInteractionFlags() &
                Qt::TextSelectableByMouse);
    EXPECT_FALSE(window.shown("errorBanner"));
    EXPECT_EQ(window.find<QCheckBox>("openAtLoginSwitch")->toolTip(),
              "Keeps your system GPG keyring available to Ondrik after you sign in.");
    EXPECT_EQ(window.text("footerNote"), "Private keys and passphrases never leave GnuPG.");
    EXPECT_EQ(window.find<QPushButton>("refreshButton")->accessibleDescription(),
              "Rechecks GnuPG availability and version information");
    EXPECT_FALSE(window.find<QLabel>("headerImage")->pixmap().isNull());
    window.saveScreenshot("serving");
}

TEST(ConnectorStatusViewTest, ABackgroundConnectorThatServesShowsAsReadyWithoutABanner) {
    Window window;
    // The start fails, yet the window must read as ready: this domain and code mean another
    // process holds the lock and serves. The versions below still come from the status fake.
    window.started = fail(Error{InstanceLock::errorDomain, InstanceLock::alreadyRunningCode,
                                "The GPG Connector already runs for this user (pid 7, headless)."});
    window.start();

    EXPECT_EQ(window.text("subtitle"),
              "System GPG is securely available to Ondrik. The connector's background service "
              "serves it; this window shows its state.");
    EXPECT_EQ(window.text("connectionValue"), "Ready");
    EXPECT_EQ(window.text("gnupgValue"), "2.2.40");
    EXPECT_FALSE(window.shown("errorBanner"));
    window.saveScreenshot("served-by-background-service");
}

TEST(ConnectorStatusViewTest, AFailedStartShowsTheErrorBannerUntilTheErrorClears) {
    Window window;
    window.started = fail(Error{
        "EndpointFile", 1, "The GPG Connector's folder in the runtime directory is unavailable."});
    window.start();

    EXPECT_EQ(window.text("subtitle"), "The connector is not ready.");
    EXPECT_EQ(window.text("connectionValue"), "Unavailable");
    EXPECT_EQ(window.text("gnupgValue"), "Not detected");
    EXPECT_EQ(window.text("gpgmeValue"), "Not detected");
    // The status fake would have reported 2.2.40 and 1.18.0, so "Not detected" together with no
    // refresh shows that a failed start does not go on to ask for the status.
    EXPECT_EQ(window.refreshes, 0);
    ASSERT_TRUE(window.shown("errorBanner"));
    EXPECT_EQ(window.text("errorMessage"),
              "The GPG Connector's folder in the runtime directory is unavailable.");
    EXPECT_EQ(window.text("errorHint"), "If you installed or upgraded GnuPG while this connector "
                                        "was open, quit and reopen the connector.");
    EXPECT_EQ(window.find<QFrame>("errorBanner")->accessibleName(),
              "Connector error: The GPG Connector's folder in the runtime directory is "
              "unavailable. If you installed or "
              "upgraded GnuPG while this connector was open, quit and reopen the connector.");
    EXPECT_TRUE(window.find<QFrame>("errorBanner")->styleSheet().contains("border-radius: 10px"));
    window.saveScreenshot("not-serving-error");

    // Starts the same window a second time: a successful start has to remove the old error and
    // fetch the status.
    window.started = Result<void>();
    window.start();
    EXPECT_FALSE(window.shown("errorBanner"));
    EXPECT_EQ(window.text("connectionValue"), "Ready");
}

TEST(ConnectorStatusViewTest, CtrlRRefreshes) {
    Window window;
    window.view->activateWindow();
    // Qt matches a window's shortcuts only while that window is active, so the key press would
    // prove nothing without this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.view.get()));
    QTest::keyClick(window.view.get(), Qt::Key_R, Qt::ControlModifier);
    // start() is not called in this test, so the single refresh can only come from the shortcut.
    EXPECT_TRUE(waitUntil([&] { return window.refreshes == 1; }));
    EXPECT_EQ(window.text("connectionValue"), "Ready");
}

TEST(ConnectorStatusViewTest, TheSwitchShowsTheLoginItemAsItIs) {
    Window window;
    auto* toggle = window.find<QCheckBox>("openAtLoginSwitch");
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(window.loginItem->current, LoginItemStatus::enabled);

    // Switches off first, so that the third click is a registration, the one operation the fake
    // can fail.
    toggle->click();
    window.loginItem->failure = Error{"LoginItem", 1, "The autostart folder is read-only."};
    toggle->click();
    // A click checks a QCheckBox by itself, so finding it unchecked means the view set it back to
    // the login item's real state.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(window.text("errorMessage"), "The autostart folder is read-only.");
}

struct UpdateCase {
    const char* name;
    // Nothing: the check is never asked for; a status or error: the check ends so.
    std::optional<Result<ConnectorUpdateStatus>> outcome;
    // Tells apart the two cases without an outcome: false means no check was requested, true means
    // one is still running.
    bool askForCheck;
    const char* text;
    bool checkEnabled;
    bool downloadShown;
    bool releaseNotesShown;
    bool progressShown;
};

// The names also become screenshot file names, so they must differ. A running check is the one
// state that disables the check button and shows progress. Leaving out the notes URL hides only
// the release notes button.
const UpdateCase updateCases[] = {
    {"update-not-checked", std::nullopt, false, "Updates are checked only when you ask.", true,
     false, false, false},
    {"update-checking", std::nullopt, true, "Checking for updates\u2026", false, false, false,
     true},
    {"update-available",
     ConnectorUpdateStatus{
         ConnectorUpdateStatus::Available{"1.5.0", url("https://brisolve.com/connector"),
                                          url("https://brisolve.com/connector/notes")}},
     true, "Connector 1.5.0 is available.", true, true, true, false},
    {"update-available-without-notes",
     ConnectorUpdateStatus{
         ConnectorUpdateStatus::Available{"1.5.0", url("https://brisolve.com/connector"), {}}},
     true, "Connector 1.5.0 is available.", true, true, false, false},
    {"update-manual-only",
     ConnectorUpdateStatus{
         ConnectorUpdateStatus::ManualOnly{url("https://brisolve.com/connector")}},
     true,
     "Signed update checks are unavailable in this build. Use the official Ondrik download page.",
     true, true, false, false},
    {"update-up-to-date", ConnectorUpdateStatus{ConnectorUpdateStatus::UpToDate{}}, true,
     "This connector is up to date.", true, false, false, false},
    {"update-failed",
     Result<ConnectorUpdateStatus>(
         fail(Error{"ConnectorUpdate", 2, "The update information could not be authenticated."})),
     true, "The update information could not be authenticated.", true, false, false, false},
};

TEST(ConnectorStatusViewTest, EachUpdateStatusShowsItsLineAndButtons) {
    for (const UpdateCase& test : updateCases) {
        SCOPED_TRACE(test.name);
        // A new window for each case, so no status or button state carries over from the one
        // before.
        Window window;
        window.start();
        if (test.askForCheck) {
            window.find<QPushButton>("checkForUpdatesButton")->click();
        }
        if (test.outcome) {
            window.finishCheck(*test.outcome);
        }
        EXPECT_EQ(window.text("updateStatusText"), QString::fromUtf8(test.text));
        EXPECT_EQ(window.find<QPushButton>("checkForUpdatesButton")->isEnabled(),
                  test.checkEnabled);
        EXPECT_EQ(window.shown("openDownloadPageButton"), test.downloadShown);
        EXPECT_EQ(window.shown("releaseNotesButton"), test.releaseNotesShown);
        EXPECT_EQ(window.shown("updateProgress"), test.progressShown);
        window.saveScreenshot(test.name);
    }
}

TEST(ConnectorStatusViewTest, UpdateButtonsForwardToTheModel) {
    Window window;
    window.find<QPushButton>("checkForUpdatesButton")->click();
    // Clicked again while the first check is still open; this must not start a second one.
    window.find<QPushButton>("checkForUpdatesButton")->click();
    EXPECT_EQ(window.checks.size(), 1U);
    window.finishCheck(ConnectorUpdateStatus{
        ConnectorUpdateStatus::Available{"1.5.0", url("https://brisolve.com/connector"),
                                         url("https://brisolve.com/connector/notes")}});
    window.find<QPushButton>("openDownloadPageButton")->click();
    window.find<QPushButton>("releaseNotesButton")->click();
    EXPECT_EQ(window.openedURLs,
              (std::vector<std::string>{"https://brisolve.com/connector",
                                        "https://brisolve.com/connector/notes"}));
}

struct VersionCase {
    const char* name;
    // A map rather than two strings, so a case can leave a key out or give it a value that is not
    // text.
    std::map<std::string, BundleValue> bundle;
    const char* shown;
};

TEST(ConnectorStatusViewTest, TheConnectorVersionFollowsTheBundle) {
    // A missing or empty build drops the parentheses. A version that is missing or stored as a
    // number becomes a dash, so a bundle with only build 37 reads as a dash followed by (37).
    const VersionCase cases[] = {
        {"version and build",
         {{BundleInfo::versionKey, "1.4.0"}, {BundleInfo::buildNumberKey, "37"}},
         "1.4.0 (37)"},
        {"no build", {{BundleInfo::versionKey, "1.4.0"}}, "1.4.0"},
        {"empty build",
         {{BundleInfo::versionKey, "1.4.0"}, {BundleInfo::buildNumberKey, ""}},
         "1.4.0"},
        {"no version", {{BundleInfo::buildNumberKey, "37"}}, "\u2014 (37)"},
        {"version not text", {{BundleInfo::versionKey, std::int64_t{14}}}, "\u2014"},
    };
    for (const VersionCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Not started: the version label is filled from the bundle when the window is built.
        const Window window{BundleInfo(test.bundle)};
        EXPECT_EQ(window.text("connectorVersionValue"), QString::fromUtf8(test.shown));
    }
}

TEST(ConnectorStatusViewTest, LongTextsWrapInsideTheMinimumWidth) {
    Window window;
    // A run of 120 digits has no space to break at, the hardest case for a label in a narrow
    // window.
    const std::string longVersion(120, '9');
    // The service is available here but names no GnuPG version, which must show as "Not detected".
    window.status = {true, "1.18.0-" + longVersion, std::nullopt};
    window.start();
    window.loginItem->failure =
        Error{"LoginItem", 1, "A very long failure " + std::string(400, 'x') + " ends here."};
    window.find<QCheckBox>("openAtLoginSwitch")->click();
    window.view->resize(ConnectorStatusView::minimumWidth, ConnectorStatusView::minimumHeight);
    QTest::qWait(20);

    EXPECT_EQ(window.view->minimumSize(),
              QSize(ConnectorStatusView::minimumWidth, ConnectorStatusView::minimumHeight));
    EXPECT_EQ(window.view->width(), ConnectorStatusView::minimumWidth);
    EXPECT_EQ(window.text("gnupgValue"), "Not detected");
    EXPECT_TRUE(window.shown("errorBanner"));
    auto* scrollArea = window.find<QScrollArea>("scrollArea");
    // Content no wider than the viewport means nothing is cut off or needs sideways scrolling,
    // even with the 400-letter word in the error.
    EXPECT_LE(scrollArea->widget()->width(), scrollArea->viewport()->width());
    EXPECT_TRUE(window.find<QLabel>("errorMessage")->wordWrap());
    window.saveScreenshot("long-texts");
}

TEST(ConnectorStatusViewTest, TheWindowReadsGermanAndFallsBackToEnglish) {
    offscreenApplication();
    // Points gettext at the test's catalogue folder; without it the German texts could not be
    // found there.
    ASSERT_NE(bindtextdomain("ondrik-gpg-connector", ONDRIK_LOCALE_DIRECTORY), nullptr);
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    {
        Window window;
        window.start();
        EXPECT_EQ(window.text("connectionValue"), "Bereit");
        EXPECT_EQ(window.find<QPushButton>("refreshButton")->text(), "Aktualisieren");
        EXPECT_EQ(window.text("transportValue"), "Privater Unix-Socket, nur signierte Programme");
        // A key without a translation yields the English default passed with it, even under the
        // German locale.
        EXPECT_EQ(Strings::localized("connector.window.missing", "Missing"), "Missing");
        window.saveScreenshot("serving-german");
    }
    // The German window is gone by now, and the next one is built after the switch, so its texts
    // are looked up under the new preference and must come out in English.
    locale.preferLanguage("fr");
    {
        Window window;
        window.start();
        EXPECT_EQ(window.text("connectionValue"), "Ready");
    }
}

} // namespace
} // namespace ondrik
