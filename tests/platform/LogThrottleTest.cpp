/*
 * Feeds a throttle with floods of log lines and checks what gets through, using captured output.
 * Each write carries its own time, so 25 seconds of traffic run without any waiting. Repeats of
 * one text are counted per text, while too many different texts share a single count.
 */
#include "platform/LogThrottle.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

using std::chrono::seconds;

constexpr auto window = seconds(10);

TEST(LogThrottleTest, AFloodOfOneTextIsOneLineAndOneCountPerWindow) {
    testing::LogCapture log;
    LogThrottle throttle(window);
    const LogThrottle::Clock::time_point start;
    // 100 lines a second for 25 s.
    for (int tick = 0; tick < 2500; ++tick) {
        throttle.write(Log::Level::error, Log::Category::channel, "Refused a client: unsigned",
                       start + std::chrono::milliseconds(10 * tick));
    }
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "channel: Refused a client: unsigned",
                  "channel: Refused a client: unsigned (and 999 more in the last 10 s)",
                  "channel: Refused a client: unsigned (and 1000 more in the last 10 s)"}));

    // Quiet for a window: the count is said before the next line, which is written at once.
    throttle.write(Log::Level::error, Log::Category::channel, "Refused a client: unsigned",
                   start + seconds(40));
    throttle.write(Log::Level::error, Log::Category::channel, "Refused a client: unsigned",
                   start + seconds(55));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[3], "channel: Refused a client: unsigned (and 500 more in the last 10 s)");
    EXPECT_EQ(lines[4], "channel: Refused a client: unsigned");
    EXPECT_EQ(lines[5], "channel: Refused a client: unsigned");
}

TEST(LogThrottleTest, TextsThatAllDifferAreCountedTogetherPastAFew) {
    testing::LogCapture log;
    LogThrottle throttle(window);
    const LogThrottle::Clock::time_point start;
    for (int pid = 0; pid < 1000; ++pid) {
        throttle.write(Log::Level::error, Log::Category::channel,
                       "Refused process " + std::to_string(pid),
                       start + std::chrono::milliseconds(20 * pid));
    }
    // Over 20 s: the first few of each window, and one count of the rest.
    const auto lines = log.lines();
    // Each window gets 500 texts. The 484 left out of the first leave 16 written, and their count
    // appears only after the second window's own 16, once another text overflows.
    ASSERT_EQ(lines.size(), 2 * LogThrottle::distinctTexts + 1);
    EXPECT_EQ(lines.front(), "channel: Refused process 0");
    EXPECT_EQ(lines[LogThrottle::distinctTexts], "channel: Refused process 500");
    EXPECT_EQ(lines.back(), "channel: Left out lines of other kinds: 484 more in the last 10 s");
}

} // namespace
} // namespace ondrik
