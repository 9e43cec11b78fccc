#include "gpgme/GPGOperationLimit.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

using testing::ChildProcess;

// A safety net: how long a signalled process may take to be gone on a loaded machine.
constexpr auto endLimit = std::chrono::seconds(30);
constexpr auto longAgo = std::chrono::minutes(10);

// Each child holds the write end of a pipe this process opened when it was started.
ChildProcess sleeper() {
    return ChildProcess({"/bin/sleep", "600"}, {});
}

TEST(GPGOperationLimitTest, PastItsLimitAnOperationHasOnlyTheProcessesItStartedEnded) {
    const ChildProcess older = sleeper();
    GPGOperationLimit limit(std::chrono::milliseconds(100));
    const GPGOperationLimit::Watch watch = limit.watch();
    const ChildProcess started = sleeper();
    EXPECT_TRUE(started.exitsWithin(endLimit));
    EXPECT_EQ(watch.ended(), GPGOperationEnd::timeLimit);
    EXPECT_FALSE(older.exitsWithin(std::chrono::milliseconds(0)));
}

TEST(GPGOperationLimitTest, WithinItsLimitAnOperationIsLeftAlone) {
    GPGOperationLimit limit(longAgo);
    const GPGOperationLimit::Watch watch = limit.watch();
    ChildProcess quick({"/bin/true"}, {});
    EXPECT_EQ(quick.wait().exitStatus, 0);
    EXPECT_EQ(watch.ended(), std::nullopt);
}

TEST(GPGOperationLimitTest, EndingAllEndsTheProcessesOfTheCurrentOperationAndOfEveryLaterOne) {
    GPGOperationLimit limit(longAgo);
    {
        const GPGOperationLimit::Watch watch = limit.watch();
        const ChildProcess started = sleeper();
        limit.endAll();
        EXPECT_TRUE(started.exitsWithin(endLimit));
        EXPECT_EQ(watch.ended(), GPGOperationEnd::shutdown);
    }
    const GPGOperationLimit::Watch later = limit.watch();
    const ChildProcess started = sleeper();
    EXPECT_TRUE(started.exitsWithin(endLimit));
    EXPECT_EQ(later.ended(), GPGOperationEnd::shutdown);
}

} // namespace
} // namespace ondrik
