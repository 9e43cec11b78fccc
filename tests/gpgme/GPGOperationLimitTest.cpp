#include "gpgme/GPGOperationLimit.h"

#include "support/ChildProcess.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// As GPGME is left when its gpg ends while the pipe into it is full: poll only ever reports an
// error on the write end, never room.
TEST(GPGOperationLimitTest, AWriteEndLeftFullByAnEndedReaderIsDrainedUntilItIsClosed) {
    GPGOperationLimit limit(longAgo);
    const GPGOperationLimit::Watch watch = limit.watch();
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    pid_t reader = -1;
    const char* const arguments[] = {"/bin/sleep", "600", nullptr};
    ASSERT_EQ(::posix_spawn(&reader, arguments[0], &actions, nullptr,
                            const_cast<char* const*>(arguments), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::array<char, 4096> page{};
    while (::write(ends[1], page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    limit.endCurrent();
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    // Until the limit has seen to it, the write end only reports the error.
    pollfd room{ends[1], POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + endLimit;
    while (!(::poll(&room, 1, 0) == 1 && room.revents == POLLOUT) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(room.revents, POLLOUT);
    EXPECT_EQ(::write(ends[1], page.data(), page.size()), static_cast<ssize_t>(page.size()));
    // Closed, the pipe lets the limit go back to watching at once.
    ::close(ends[1]);
}

} // namespace
} // namespace ondrik
