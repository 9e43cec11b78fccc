/*
 * Drives a ConnectorViewModel with fake dependencies, so no real listener, engine detection,
 * update request or waiting is involved. The fixture's lambdas count starts and stops and keep the
 * completions the model hands over; a test later calls a kept completion with the outcome it wants
 * and drains the executor before checking the model. Delayed work stays put until passTime(). The
 * failure and login item settings are read at the moment of each call, so a test can change them
 * midway and see how the same model reacts.
 */
#include "app/ConnectorViewModel.h"

#include "protocol/ConnectorError.h"
#include "service/InstanceLock.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace ondrik {
namespace {

// Runs posted work only when the test says so, on the test's thread.
class ManualExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override { pending_.push_back(std::move(work)); }
    // Nothing waits here: the delay is only recorded, so a test can check which interval was asked
    // for and how often.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        delays_.push_back(delay);
        delayed_.push_back(std::move(work));
    }
    bool isCurrentThread() const override { return true; }

    // As if every delay asked for so far had passed.
    void passTime() {
        // The list is emptied before its work runs. Work that calls postAfter() again lands in the
        // fresh list and waits for the next passTime(), so one call stands for one round of
        // polling, and the loop never walks a vector that is growing.
        for (auto& work : std::exchange(delayed_, {})) {
            work();
        }
        // Delayed work may itself post to the main executor, and a test expects those effects to
        // be visible when passTime() returns.
        drain();
    }
    const std::vector<std::chrono::milliseconds>& delays() const { return delays_; }

    void drain() {
        while (!pending_.empty()) {
            // Moved out and popped before it runs, so the work may post more. The loop goes on
            // until the queue is empty, follow-up work included.
            auto work = std::move(pending_.front());
            pending_.pop_front();
            work();
        }
    }

private:
    std::deque<std::function<void()>> pending_;
    std::vector<std::function<void()>> delayed_;
    std::vector<std::chrono::milliseconds> delays_;
};

class FakeLoginItem final : public LoginItem {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // The status a successful registerItem() leaves behind. Set to anything but enabled, it plays
    // a system that accepts the registration without turning the item on.
    LoginItemStatus afterRegister = LoginItemStatus::enabled;
    // While set, both registering and unregistering fail with this error and current keeps its
    // value. It stays in force until a test resets it.
    std::optional<Error> failure;

    Result<void> registerItem() override { return change(afterRegister); }
    Result<void> unregisterItem() override { return change(LoginItemStatus::notRegistered); }
    LoginItemStatus status() const override { return current; }

private:
    Result<void> change(LoginItemStatus next) {
        if (failure) {
            return fail(*failure);
        }
        current = next;
        return {};
    }
};

// Both page texts must be ones that UpdateURL::parse accepts, since the result is dereferenced at
// once, before any test runs.
const UpdateURL downloadPage = *UpdateURL::parse("https://brisolve.com/download/gpg-connector/");
const UpdateURL releaseNotes = *UpdateURL::parse("https://brisolve.com/notes/1.5");

class ConnectorViewModelTest : public ::testing::Test {
protected:
    ConnectorViewModelTest() {
        ConnectorViewModelDependencies dependencies;
        // Reads startFailure_ on every call, so setting or resetting it decides how the model's
        // next attempt to start ends. Failed attempts are counted in starts_ too.
        dependencies.startService = [this]() -> Result<void> {
            ++starts_;
            if (startFailure_) {
                return fail(*startFailure_);
            }
            return {};
        };
        dependencies.stopService = [this] { ++stops_; };
        // The completion is kept, not called, which leaves the model waiting until answerRefresh()
        // supplies a status.
        dependencies.refreshStatus = [this](auto completion) {
            refreshes_.push_back(std::move(completion));
        };
        dependencies.checkForUpdates = [this](const BundleInfo&, auto completion) {
            checks_.push_back(std::move(completion));
        };
        dependencies.loginItem = loginItem_;
        dependencies.openURL = [this](const UpdateURL& url) { opened_.push_back(url.text); };
        model_ = std::make_unique<ConnectorViewModel>(std::move(dependencies), executor_);
    }

    // Starts the model and answers its status refresh with status.
    void startWith(const GPGConnectorRuntimeStatus& status) {
        model_->start();
        answerRefresh(status);
    }
    // Answers the oldest waiting refresh and drops the others. The list is cleared before the
    // completion runs, so a refresh requested from inside it is kept for the next answer. A failed
    // ASSERT here leaves only this helper, and the test itself goes on.
    void answerRefresh(const GPGConnectorRuntimeStatus& status) {
        ASSERT_FALSE(refreshes_.empty());
        auto completion = std::move(refreshes_.front());
        refreshes_.clear();
        completion(status);
        executor_.drain();
    }
    void answerCheck(Result<ConnectorUpdateStatus> outcome) {
        // Exactly one check must be waiting. This is also what proves that a second
        // checkForUpdates() during a running check started nothing.
        ASSERT_EQ(checks_.size(), 1U);
        checks_.front()(std::move(outcome));
        checks_.clear();
        executor_.drain();
    }

    ManualExecutor executor_;
    std::shared_ptr<FakeLoginItem> loginItem_ = std::make_shared<FakeLoginItem>();
    std::optional<Error> startFailure_;
    int starts_ = 0;
    int stops_ = 0;
    std::vector<ConnectorRuntimeCoordinator::StatusCompletion> refreshes_;
    std::vector<ConnectorUpdateChecker::Completion> checks_;
    std::vector<std::string> opened_;
    // Declared last and so destroyed first: the model's dependencies capture the fixture and use
    // the members above, which must still exist while the model goes away.
    std::unique_ptr<ConnectorViewModel> model_;
};

const GPGConnectorRuntimeStatus working{true, "1.18.0", "2.2.40"};
const std::string gpgUnavailable = ConnectorError::gpgUnavailable().description();

TEST_F(ConnectorViewModelTest, ServesOnlyWithAListenerAndAGPGMEThatNamesItsVersion) {
    const struct {
        const char* name;
        GPGConnectorRuntimeStatus status;
        bool serving;
    } cases[] = {
        {"GPGME missing", {false, std::nullopt, std::nullopt}, false},
        {"GPGME with an empty version", {true, "", "2.2.40"}, false},
        {"GPGME without GnuPG", {true, "1.18.0", std::nullopt}, true},
        {"both", working, true},
    };
    // One model goes through all the cases, so each also checks that the state of the one before
    // is replaced: the third must clear the error the second left. Every start() has to ask for a
    // refresh, as answerRefresh() needs one to answer, yet starts_ stays at 1.
    for (const auto& testCase : cases) {
        startWith(testCase.status);
        EXPECT_EQ(model_->isServing(), testCase.serving) << testCase.name;
        EXPECT_EQ(model_->gpgmeVersion(), testCase.status.gpgmeVersion) << testCase.name;
        EXPECT_EQ(model_->gpgVersion(), testCase.status.gpgVersion) << testCase.name;
        EXPECT_EQ(model_->errorMessage(),
                  testCase.serving ? std::nullopt : std::optional(gpgUnavailable))
            << testCase.name;
    }
    EXPECT_EQ(starts_, 1) << "the listener starts once";
}

TEST_F(ConnectorViewModelTest, AListenerThatCannotStartShowsItsErrorAndSkipsTheRefresh) {
    startFailure_ = ConnectorError::appGroupUnavailable().toError();
    model_->start();
    EXPECT_FALSE(model_->isServing());
    EXPECT_EQ(model_->errorMessage(), ConnectorError::appGroupUnavailable().description());
    EXPECT_EQ(model_->gpgmeVersion(), std::nullopt);
    EXPECT_TRUE(refreshes_.empty());

    startFailure_.reset();
    // With the failure gone, a plain refresh() is enough to recover; the test calls neither stop()
    // nor start() in between.
    model_->refresh();
    answerRefresh(working);
    EXPECT_TRUE(model_->isServing());
    EXPECT_EQ(model_->errorMessage(), std::nullopt);
}

// The systemd unit serves and "Open at login" started the window as well; the unit leaves when
// quiet, and the window serves from then on.
TEST_F(ConnectorViewModelTest, WhileAnotherConnectorServesTheWindowShowsItAndLaterTakesOver) {
    startFailure_ = Error{InstanceLock::errorDomain, InstanceLock::alreadyRunningCode,
                          "The GPG Connector already runs for this user (pid 7, headless)."};
    // Starting fails here, yet startWith() still finds a refresh to answer: for this error code
    // the model goes on to ask for the engine versions, unlike after other start failures.
    startWith(working);
    EXPECT_TRUE(model_->isServing());
    EXPECT_TRUE(model_->isServedElsewhere());
    EXPECT_EQ(model_->errorMessage(), std::nullopt);
    EXPECT_EQ(model_->gpgVersion(), working.gpgVersion);

    // Each poll tries the lock alone, without detecting the engines again.
    executor_.passTime();
    executor_.passTime();
    // One attempt from start() and one from each of the two polls.
    EXPECT_EQ(starts_, 3);
    EXPECT_TRUE(refreshes_.empty());
    EXPECT_TRUE(model_->isServedElsewhere());
    EXPECT_EQ(executor_.delays().front(), ConnectorViewModel::takeOverPollInterval);

    // The other one ended: the next poll serves here, and polling ends.
    startFailure_.reset();
    executor_.passTime();
    // The successful poll asks for a fresh status, which has to be answered before the model
    // counts as serving here.
    answerRefresh(working);
    EXPECT_TRUE(model_->isServing());
    EXPECT_FALSE(model_->isServedElsewhere());
    EXPECT_EQ(starts_, 4);
    executor_.passTime();
    EXPECT_EQ(starts_, 4);
    // start() and the two failed polls asked for a delay each, which makes three. The fourth
    // attempt succeeded and asked for none, so the last passTime() had nothing to run.
    EXPECT_EQ(executor_.delays().size(), 3U);

    // A lock that cannot be used at all is an error, not another connector.
    model_->stop();
    // Same domain as before but another code, so the model has to tell the two cases apart by the
    // code and not by the domain alone.
    startFailure_ = Error{InstanceLock::errorDomain, InstanceLock::unusableCode, "unusable"};
    model_->start();
    EXPECT_FALSE(model_->isServing());
    EXPECT_FALSE(model_->isServedElsewhere());
    EXPECT_EQ(model_->errorMessage(), "unusable");
}

TEST_F(ConnectorViewModelTest, StoppingStopsTheListenerAndEndsServing) {
    startWith(working);
    int servingChanges = 0;
    // Connected after startWith(), so the change to serving is not counted, only the one that
    // stopping causes.
    QObject::connect(model_.get(), &ConnectorViewModel::isServingChanged,
                     [&servingChanges] { ++servingChanges; });
    model_->stop();
    // A repeated stop must do nothing: neither a second call to stopService nor a second signal.
    model_->stop();
    EXPECT_EQ(stops_, 1);
    EXPECT_FALSE(model_->isServing());
    EXPECT_EQ(servingChanges, 1);
}

TEST_F(ConnectorViewModelTest, TheSwitchShowsTheLoginItemAsTheSystemLeftIt) {
    // Registration succeeds here but leaves the item inactive. The switch must follow the status
    // read back, not the value asked for, and this is no error.
    loginItem_->afterRegister = LoginItemStatus::inactiveEntry;
    model_->setLaunchAtLogin(true);
    EXPECT_FALSE(model_->launchAtLogin());
    EXPECT_EQ(model_->errorMessage(), std::nullopt);

    loginItem_->afterRegister = LoginItemStatus::enabled;
    model_->setLaunchAtLogin(true);
    EXPECT_TRUE(model_->launchAtLogin());

    // The failing removal leaves current at enabled, so the switch stays on while the error says
    // why.
    loginItem_->failure = Error{"POSIX", 13, "The autostart entry could not be removed."};
    model_->setLaunchAtLogin(false);
    EXPECT_TRUE(model_->launchAtLogin());
    EXPECT_EQ(model_->errorMessage(), "The autostart entry could not be removed.");

    model_->refresh();
    answerRefresh(working);
    EXPECT_EQ(model_->errorMessage(), std::nullopt) << "a good refresh clears the banner";
}

TEST_F(ConnectorViewModelTest, OneUpdateCheckRunsAtATimeAndItsOutcomeBecomesTheStatus) {
    model_->checkForUpdates();
    model_->checkForUpdates();
    EXPECT_EQ(model_->updateStatus(), ConnectorUpdateStatus{ConnectorUpdateStatus::Checking{}});
    answerCheck(ConnectorUpdateStatus{ConnectorUpdateStatus::UpToDate{}});
    EXPECT_EQ(model_->updateStatus(), ConnectorUpdateStatus{ConnectorUpdateStatus::UpToDate{}});

    // The finished check no longer blocks a new one, whatever its outcome was.
    model_->checkForUpdates();
    answerCheck(fail(Error{"CURLE", 28, "Timeout was reached"}));
    EXPECT_EQ(model_->updateStatus(),
              ConnectorUpdateStatus{ConnectorUpdateStatus::Failed{"Timeout was reached"}});
    EXPECT_EQ(model_->errorMessage(), std::nullopt) << "update failures stay in their section";
}

TEST_F(ConnectorViewModelTest, PagesOpenOnlyWhenTheStatusNamesThem) {
    const struct {
        ConnectorUpdateStatus status;
        std::vector<std::string> download;
        std::vector<std::string> notes;
    } cases[] = {
        {{ConnectorUpdateStatus::UpToDate{}}, {}, {}},
        {{ConnectorUpdateStatus::Failed{"no"}}, {}, {}},
        {{ConnectorUpdateStatus::ManualOnly{downloadPage}}, {downloadPage.text}, {}},
        {{ConnectorUpdateStatus::Available{"1.5", downloadPage, std::nullopt}},
         {downloadPage.text},
         {}},
        {{ConnectorUpdateStatus::Available{"1.5", downloadPage, releaseNotes}},
         {downloadPage.text},
         {releaseNotes.text}},
    };
    for (const auto& testCase : cases) {
        model_->checkForUpdates();
        answerCheck(ConnectorUpdateStatus(testCase.status));
        // Drops what the previous case opened, so each comparison sees only the page opened by the
        // next call. An empty expected list means that the call opens nothing.
        opened_.clear();
        model_->openDownloadPage();
        EXPECT_EQ(opened_, testCase.download);
        opened_.clear();
        model_->openReleaseNotes();
        EXPECT_EQ(opened_, testCase.notes);
    }
}

TEST_F(ConnectorViewModelTest, ALateUpdateResultReachesNoDestroyedModel) {
    model_->checkForUpdates();
    // Taken out before the model is destroyed, as a network reply still on its way would be. There
    // is no expectation at the end: the test holds if neither the completion nor the work it may
    // post touches the destroyed model.
    auto completion = std::move(checks_.front());
    model_.reset();
    completion(ConnectorUpdateStatus{ConnectorUpdateStatus::UpToDate{}});
    executor_.drain();
}

} // namespace
} // namespace ondrik
