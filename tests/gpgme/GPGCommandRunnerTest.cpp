/*
 * Runs gpg through the bridge's command runner and checks which commands it refuses, what it
 * returns and how it reports a failure. A call passes the arguments, a timeout in seconds and an
 * output limit in bytes, and gives either the output or an error with domain, code and message.
 * Malformed calls are turned down with one of two fixed messages. The last test creates a lock
 * file in the temporary GnuPG home, so that gpg has to wait for the keyring.
 */
#include "gpgme/GPGCommandRunner.h"

#include "TemporaryAccountHome.h"
#include "protocol/ConnectorErrorCode.h"
#include "support/SystemGnuPG.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iomanip>
#include <unistd.h>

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
    // The numbers sit just outside the accepted ranges: 65 arguments, a timeout of 0 or 601
    // seconds, a limit of 0 or of 16 MiB plus one byte, and an argument of 16 KiB plus one byte. A
    // bad count, timeout or limit gives the first message, a bad argument text the second. The two
    // invisible characters are U+200B and U+202E, which are valid UTF-8 and refused all the same.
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
        // 22 is EINVAL on Linux.
        EXPECT_EQ(result.error().code, 22) << test.name;
        EXPECT_EQ(result.error().message, test.message) << test.name;
    }
}

TEST_F(GPGCommandRunnerTest, RunsGnuPGAndKeepsOutputOnlyOnSuccess) {
    const auto version = testing::systemBridge()->runner().run({"--version"}, 10, 65'536);
    ASSERT_TRUE(version.has_value()) << version.error().message;
    EXPECT_NE(version->view().find("gpg (GnuPG)"), std::string_view::npos);
    // The Home line shows that gpg ran with the temporary account home and not with the home of
    // whoever runs the tests.
    EXPECT_NE(version->view().find("Home: " + home_.path().string()), std::string_view::npos);

    const auto failed =
        testing::systemBridge()->runner().run({"--no-such-command-here"}, 10, 65'536);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, 5);
    EXPECT_EQ(failed.error().message, "GnuPG did not complete the requested key operation.");

    // The command that succeeded above now fails only because its output is longer than 16 bytes.
    // It gives an error and not the first 16 bytes.
    const auto tooMuch = testing::systemBridge()->runner().run({"--version"}, 10, 16);
    ASSERT_FALSE(tooMuch.has_value());
    EXPECT_EQ(tooMuch.error().code, 5);
}

// gpg's dotlock: the pid in ten columns, then the node name; a live pid on this node holds it.
void holdKeyboxLock(const std::string& home) {
    std::filesystem::create_directory(home);
    // gpg warns about a home directory that others can access, so only the owner keeps rights
    // here.
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    // The array starts zeroed and gethostname gets one byte less than its size, so the name ends
    // in a zero byte even when it is cut short.
    std::array<char, 256> node{};
    ::gethostname(node.data(), node.size() - 1);
    // The stream is a temporary, so the lock file is written and closed by the end of this
    // statement, before gpg starts.
    std::ofstream(home + "/pubring.kbx.lock") << std::setw(10) << ::getpid() << "\n"
                                              << node.data() << "\n";
}

TEST_F(GPGCommandRunnerTest, AKeyringLockedByAnotherProcessIsSaidAtOnceNamingItsHolder) {
    const std::string gnupgHome = home_ / ".gnupg";
    holdKeyboxLock(gnupgHome);
    // Far longer than gpg takes to say that it waits: only stopping on its word fails in time.
    const auto result = testing::systemBridge()->runner().run(
        {"--batch", "--passphrase=", "--quick-generate-key", "Lou <lou@example.org>"}, 600, 65'536);
    // Key generation may have started an agent for this home. It is stopped before the first
    // ASSERT, which could otherwise leave the test with the agent still running.
    std::system(("gpgconf --homedir '" + gnupgHome + "' --kill all").c_str());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(ConnectorErrorCodes::of(result.error()), ConnectorErrorCode::keyringLocked);
    EXPECT_NE(result.error().message.find("GnuPG's keyring is locked by another process"),
              std::string::npos)
        << result.error().message;
    // The holder is this test process, whose pid was written into the lock file, so the message
    // must have taken the number from what gpg reported.
    EXPECT_NE(result.error().message.find("held by " + std::to_string(::getpid())),
              std::string::npos)
        << result.error().message;
}

} // namespace
} // namespace ondrik
