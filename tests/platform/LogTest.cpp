/*
 * Checks that a log message stays a single harmless line and that a system log is detected by its
 * bound socket. Text goes in through the logging calls or straight to the escaping function, and
 * is compared with the exact result. The sink is replaced through a static call, so a test that
 * swaps it has to put it back.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace ondrik {
namespace {

TEST(LogTest, PrivateArgumentsAreHiddenUnlessPrivateLoggingIsOn) {
    ASSERT_EQ(std::getenv("ONDRIK_GPG_CONNECTOR_PRIVATE_LOGGING"), nullptr);
    EXPECT_EQ(Log::privateArgument("secret"), "<private>");
}

TEST(LogTest, LinesReachTheReplacedSinkWithTheirCategory) {
    std::vector<std::string> lines;
    Log::replaceSinkForTesting([&](Log::Level, Log::Category category, std::string_view message) {
        lines.push_back(std::string(Log::categoryName(category)) + " " + std::string(message));
    });
    Log::error(Log::Category::channel, "client refused");
    // The newline must come out as a backslash and an n, or the rest of the message would pass for
    // a separate channel line.
    Log::error(Log::Category::channel, "Refused /tmp/evil\n[channel] forged");
    // The sink captures the local vector by reference, so it must be removed before the vector
    // goes out of scope.
    Log::replaceSinkForTesting(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"channel client refused",
                                               "channel Refused /tmp/evil\\n[channel] forged"}));
}

TEST(LogTest, ControlFormatAndIllFormedCharactersAreEscaped) {
    const struct {
        std::string message;
        std::string line;
    } cases[] = {
        {"plain text, ünïcode, 日本語, 🔑 and \\ stay",
         "plain text, ünïcode, 日本語, 🔑 and \\ stay"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1B del\\x7F"},
        {"report\xE2\x80\xAEtxt.exe", "report\\u{202E}txt.exe"},
        {"next \xC2\x85line", "next \\u{0085}line"},
        {"csi \xC2\x9Bmove", "csi \\u{009B}move"},
        {"raw \x9Bmove", "raw \\x9Bmove"},
        {"raw \xFF", "raw \\xFF"},
        {"zero\xE2\x80\x8Bwidth", "zero\\u{200B}width"},
        {"cut \xE2\x80\nnext", "cut \\xE2\\x80\\nnext"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Log::escapedLine(testCase.message), testCase.line);
    }
}

TEST(LogTest, ASystemLogListensOnlyWhereASocketIsBound) {
    const std::string path = "/tmp/ondrik-log-test-" + std::to_string(::getpid());
    EXPECT_FALSE(Log::acceptsLogLines(path.c_str()));
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing the whole address supplies the terminating NUL, which copy() does not write.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(Log::acceptsLogLines(path.c_str()));
    ::close(listener);
    ::unlink(path.c_str());
}

} // namespace
} // namespace ondrik
