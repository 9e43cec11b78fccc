#include "gpgme/GPGCommandRunner.h"

#include "TemporaryAccountHome.h"
#include "support/SystemGnuPG.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

// Every test that reaches GPGME points it at a throw-away home first;
// ctest runs each test in a process of its own, so each load starts fresh.
class GPGCommandRunnerTest : public testing::TemporaryAccountHome {};

struct RejectedCommand {
    const char* name;
    std::vector<std::string> arguments;
    double timeout;
    std::size_t limit;
    const char* message;
};

TEST_F(GPGCommandRunnerTest, RejectsMalformedCommandsBeforeRunningAnything) {
    const char* invalidCommand = "The GnuPG command is invalid.";
    const char* invalidArgument = "A GnuPG command argument is invalid.";
    const std::vector<std::string> version{"--version"};
    const std::vector<RejectedCommand> cases{
        {"NoArguments", {}, 5, 1024, invalidCommand},
        {"SixtyFiveArguments", std::vector<std::string>(65, "--version"), 5, 1024, invalidCommand},
        {"ZeroTimeout", version, 0, 1024, invalidCommand},
        {"LongTimeout", version, 601, 1024, invalidCommand},
        {"ZeroLimit", version, 5, 0, invalidCommand},
        {"HugeLimit", version, 5, 16'777'217, invalidCommand},
        {"EmptyArgument", {"--list-keys", ""}, 5, 1024, invalidArgument},
        {"LineFeed", {"--list-keys", "a\nb"}, 5, 1024, invalidArgument},
        {"Nul", {"--list-keys", std::string("a\0b", 3)}, 5, 1024, invalidArgument},
        {"ZeroWidthSpace", {"--list-keys", "a\xE2\x80\x8B"}, 5, 1024, invalidArgument},
        {"RightToLeftOverride", {"--list-keys", "\xE2\x80\xAE"}, 5, 1024, invalidArgument},
        {"NotUtf8", {"--list-keys", "\xff"}, 5, 1024, invalidArgument},
        {"TooLong", {"--list-keys", std::string(16'385, 'a')}, 5, 1024, invalidArgument},
    };
    for (const auto& test : cases) {
        const auto result =
            testing::systemBridge()->runner().run(test.arguments, test.timeout, test.limit);
        ASSERT_FALSE(result.has_value()) << test.name;
        EXPECT_EQ(result.error().domain, "GPGMEHelper") << test.name;
        EXPECT_EQ(result.error().code, 22) << test.name;
        EXPECT_EQ(result.error().message, test.message) << test.name;
    }
}

TEST_F(GPGCommandRunnerTest, RunsGnuPGAndKeepsOutputOnlyOnSuccess) {
    const auto version = testing::systemBridge()->runner().run({"--version"}, 10, 65'536);
    ASSERT_TRUE(version.has_value()) << version.error().message;
    EXPECT_NE(version->view().find("gpg (GnuPG)"), std::string_view::npos);
    EXPECT_NE(version->view().find("Home: " + home_.path().string()), std::string_view::npos);

    const auto failed =
        testing::systemBridge()->runner().run({"--no-such-command-here"}, 10, 65'536);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, 5);
    EXPECT_EQ(failed.error().message, "GnuPG did not complete the requested key operation.");

    const auto tooMuch = testing::systemBridge()->runner().run({"--version"}, 10, 16);
    ASSERT_FALSE(tooMuch.has_value());
    EXPECT_EQ(tooMuch.error().code, 5);
}

} // namespace
} // namespace ondrik
