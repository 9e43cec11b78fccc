/*
 * Checks how the coordinator shares detections and guards start and stop, and how RunLoop orders,
 * delivers and drops work. The fixture swaps the start, stop and detect functions for recording
 * lambdas and the main executor for a queue drained by hand. A refresh therefore leaves a
 * completion in detections, the test calls it with a status, and runQueued hands the result to the
 * waiters, all on one thread. The remaining tests run a real RunLoop, some with other threads
 * posting to it or quitting it.
 */
#include "service/ConnectorRuntimeCoordinator.h"

#include "service/MainExecutor.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondrik {
namespace {

// Holds posted work until the test lets it run, as the UI loop would.
class QueuedExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override { queued_.push_back(std::move(work)); }
    // The delay is dropped, so such work runs in posting order with the rest of the queue and no
    // test waits on a clock.
    void postAfter(std::chrono::milliseconds /*delay*/, std::function<void()> work) override {
        post(std::move(work));
    }
    bool isCurrentThread() const override { return true; }

    // Runs until the queue is empty, which includes work posted by the work it runs.
    void runQueued() {
        while (!queued_.empty()) {
            // Moved out and erased before the call, because the work may post again: growing the
            // vector could otherwise destroy the function while it runs.
            const std::function<void()> work = std::move(queued_.front());
            queued_.erase(queued_.begin());
            work();
        }
    }

private:
    std::vector<std::function<void()>> queued_;
};

GPGConnectorRuntimeStatus availableStatus() {
    // The last value is gpgVersion, the one recordInto logs, hence the "2.4.4" in the expected
    // logs.
    return {true, "1.23.2", "2.4.4"};
}

class ConnectorRuntimeCoordinatorTest : public testing::Test {
protected:
    // The lambdas capture the fixture, so the coordinator must not outlive it; the tests keep it
    // in a local variable.
    std::unique_ptr<ConnectorRuntimeCoordinator> makeCoordinator() {
        return std::make_unique<ConnectorRuntimeCoordinator>(
            [this]() -> Result<void> {
                // Counted before the failure check, so failed attempts count too.
                ++startCalls;
                // Read at each call, which lets a test change the outcome between two starts of
                // one coordinator.
                if (startFails) {
                    return fail({"test", 1, "port in use"});
                }
                return {};
            },
            [this] { ++stopCalls; },
            [this](ConnectorRuntimeCoordinator::StatusCompletion completion) {
                // Keeping the completion holds the detection open until the test calls it.
                detections.push_back(std::move(completion));
            },
            executor);
    }

    // The log is captured by reference and must outlive the callback, while the name is stored in
    // it. A status without a gpg version is logged as "none".
    ConnectorRuntimeCoordinator::StatusCompletion recordInto(std::vector<std::string>& log,
                                                             std::string name) {
        return [&log, name = std::move(name)](const GPGConnectorRuntimeStatus& status) {
            log.push_back(name + ":" + status.gpgVersion.value_or("none"));
        };
    }

    QueuedExecutor executor;
    std::vector<ConnectorRuntimeCoordinator::StatusCompletion> detections;
    int startCalls = 0;
    int stopCalls = 0;
    bool startFails = false;
};

TEST_F(ConnectorRuntimeCoordinatorTest, RefreshesDuringADetectionShareItsStatusInArrivalOrder) {
    const auto coordinator = makeCoordinator();
    std::vector<std::string> log;

    coordinator->refresh(recordInto(log, "first"));
    coordinator->refresh(recordInto(log, "second"));
    // Two refreshes are waiting on one detection. The assertion also guards the index below.
    ASSERT_EQ(detections.size(), 1U);

    detections[0](availableStatus());
    EXPECT_TRUE(log.empty()) << "results reach waiters only on the main executor";
    executor.runQueued();

    EXPECT_EQ(log, (std::vector<std::string>{"first:2.4.4", "second:2.4.4"}));
}

TEST_F(ConnectorRuntimeCoordinatorTest, RefreshAfterADetectionFinishedDetectsAgain) {
    const auto coordinator = makeCoordinator();
    std::vector<std::string> log;

    coordinator->refresh(recordInto(log, "first"));
    detections[0](availableStatus());
    executor.runQueued();
    // The first result has been delivered, so this refresh has no detection to join and must start
    // its own.
    coordinator->refresh(recordInto(log, "second"));
    ASSERT_EQ(detections.size(), 2U);
    // An empty status differs from the first one, so a repeated old result would show in the log
    // as "second:2.4.4".
    detections[1](GPGConnectorRuntimeStatus{});
    executor.runQueued();

    EXPECT_EQ(log, (std::vector<std::string>{"first:2.4.4", "second:none"}));
}

TEST_F(ConnectorRuntimeCoordinatorTest, FailedStartLeavesTheListenerStoppedAndIsRetried) {
    const auto coordinator = makeCoordinator();
    startFails = true;

    const Result<void> failed = coordinator->start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "port in use");
    EXPECT_FALSE(coordinator->isListenerRunning());

    startFails = false;
    EXPECT_TRUE(coordinator->start());
    EXPECT_TRUE(coordinator->isListenerRunning());
    // One failed attempt and one successful attempt.
    EXPECT_EQ(startCalls, 2);
}

TEST_F(ConnectorRuntimeCoordinatorTest, SuccessfulStartIsNotRepeated) {
    const auto coordinator = makeCoordinator();

    EXPECT_TRUE(coordinator->start());
    EXPECT_TRUE(coordinator->start());

    EXPECT_EQ(startCalls, 1);
}

TEST_F(ConnectorRuntimeCoordinatorTest, StopWithoutARunningListenerDoesNothing) {
    const auto coordinator = makeCoordinator();
    startFails = true;
    // Start was attempted but left nothing running, so the stop below has nothing to stop.
    ASSERT_FALSE(coordinator->start());

    coordinator->stop();

    EXPECT_EQ(stopCalls, 0);
}

TEST_F(ConnectorRuntimeCoordinatorTest, StopTwiceStopsTheServiceOnce) {
    const auto coordinator = makeCoordinator();
    ASSERT_TRUE(coordinator->start());

    coordinator->stop();
    coordinator->stop();

    EXPECT_EQ(stopCalls, 1);
    EXPECT_FALSE(coordinator->isListenerRunning());
}

TEST_F(ConnectorRuntimeCoordinatorTest, DetectionFinishingAfterTheCoordinatorIsGoneIsHarmless) {
    auto coordinator = makeCoordinator();
    std::vector<std::string> log;
    coordinator->refresh(recordInto(log, "orphan"));

    // The completion lives on in the fixture's detections. Calling it now must neither touch the
    // destroyed coordinator nor reach the waiter.
    coordinator.reset();
    detections[0](availableStatus());
    executor.runQueued();

    EXPECT_TRUE(log.empty());
}

TEST(ConnectorRuntimeCoordinatorOnRunLoopTest, StatusDetectedOnAnotherThreadArrivesOnTheLoop) {
    RunLoop loop;
    std::thread detector;
    ConnectorRuntimeCoordinator coordinator(
        [] { return Result<void>(); }, [] {},
        [&detector](ConnectorRuntimeCoordinator::StatusCompletion completion) {
            detector = std::thread([done = std::move(completion)] { done(availableStatus()); });
        },
        loop);
    bool deliveredOnLoop = false;
    std::optional<GPGConnectorRuntimeStatus> delivered;
    // Posted so that refresh itself is called on the loop's thread.
    loop.post([&] {
        coordinator.refresh([&](const GPGConnectorRuntimeStatus& status) {
            // Sampled inside the callback, since the loop has no current thread once run has
            // returned.
            deliveredOnLoop = loop.isCurrentThread();
            delivered = status;
            loop.quit();
        });
    });

    loop.run();
    // The loop quits only from the waiter, so the detection has started by now and there is a
    // thread to join. Destroying a joinable std::thread would end the program.
    detector.join();

    EXPECT_TRUE(deliveredOnLoop);
    EXPECT_EQ(delivered, availableStatus());
}

TEST(RunLoopTest, RunsWorkFromSeveralPostersOnTheLoopThreadInEachPostersOrder) {
    constexpr int posters = 4;
    constexpr int itemsPerPoster = 200;
    RunLoop loop;
    std::vector<std::vector<int>> seen(posters);
    bool allOnLoop = true;
    // Starts at 4 * 200 = 800, and the work that brings it to 0 quits the loop. The counter, seen
    // and allOnLoop need no lock because only work on the loop changes them.
    int remaining = posters * itemsPerPoster;

    std::vector<std::thread> threads;
    threads.reserve(posters);
    for (int poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&, poster] {
            for (int item = 0; item < itemsPerPoster; ++item) {
                // The poster and item numbers are copied, as the loop variables may have changed
                // or gone when the work runs.
                loop.post([&, poster, item] {
                    allOnLoop = allOnLoop && loop.isCurrentThread();
                    seen[poster].push_back(item);
                    if (--remaining == 0) {
                        loop.quit();
                    }
                });
            }
        });
    }
    loop.run();
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(allOnLoop);
    // Each poster's items must read 0 to 199; how the posters interleave is left open.
    std::vector<int> inOrder(itemsPerPoster);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    for (const std::vector<int>& items : seen) {
        EXPECT_EQ(items, inOrder);
    }
}

TEST(RunLoopTest, QuitFromAnotherThreadEndsRunAndLaterWorkIsDropped) {
    RunLoop loop;
    std::promise<void> running;
    std::future<void> started = running.get_future();
    // Fulfilled by work on the loop, so the quitter calls quit while run is under way and not
    // before it.
    loop.post([&running] { running.set_value(); });
    std::thread quitter([&loop, &started] {
        started.wait();
        loop.quit();
    });

    loop.run();
    quitter.join();
    bool ranLate = false;
    loop.post([&ranLate] { ranLate = true; });
    // The quit outlasts the first run: this one returns without another quit and leaves the late
    // work unrun.
    loop.run();

    EXPECT_FALSE(ranLate);
    EXPECT_FALSE(loop.isCurrentThread());
}

// The timers of a headless connector: what waits runs by its deadline, after what is due, and
// goes unrun when the loop quits first.
TEST(RunLoopTest, DelayedWorkRunsInDeadlineOrderAndIsDroppedAtQuit) {
    using std::chrono::milliseconds;
    RunLoop loop;
    std::vector<std::string> order;
    // Posted with the later deadline first, so posting order alone cannot give the expected
    // result. The quit at 40 ms comes long before the one-hour entry is due.
    loop.postAfter(milliseconds(40), [&] {
        order.emplace_back("later");
        loop.quit();
    });
    loop.postAfter(milliseconds(10), [&] { order.emplace_back("sooner"); });
    loop.postAfter(std::chrono::hours(1), [&] { order.emplace_back("never"); });
    loop.post([&] { order.emplace_back("now"); });
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"now", "sooner", "later"}));
}

TEST(RunLoopTest, WorkStillQueuedWhenTheLoopQuitsIsDropped) {
    RunLoop loop;
    bool ranQueued = false;
    // Both items are queued before run, so the second is already waiting when the first quits.
    loop.post([&loop] { loop.quit(); });
    loop.post([&ranQueued] { ranQueued = true; });

    loop.run();

    EXPECT_FALSE(ranQueued);
}

} // namespace
} // namespace ondrik
