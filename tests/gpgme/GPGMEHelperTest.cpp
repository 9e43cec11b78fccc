#include "gpgme/GPGMEHelper.h"

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMELibrary.h"
#include "gpgme/GPGVersion.h"
#include "support/SystemGnuPG.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

constexpr const char* systemLibrary = ONDRIK_SYSTEM_GPGME_LIBRARY;

// Every test that reaches the bridge points it at a throw-away home first;
// ctest runs each test in a process of its own, so each load starts fresh.
class GPGMEHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        GPGEnvironment::replaceAccountHomeLookup([this] { return home_.path().string(); });
    }
    void TearDown() override { GPGEnvironment::replaceAccountHomeLookup(nullptr); }

    TemporaryDirectory home_;
};

TEST_F(GPGMEHelperTest, LoadsTheSystemLibraryOnceAfterCleaningTheEnvironment) {
    setenv("LD_BIND_NOW", "1", 1);
    setenv("GPGME_DEBUG", "9:/tmp/should-not-exist", 1);
    setenv("GNUPGHOME", "/nonexistent", 1);
    setenv("GPG_AGENT_INFO", "x", 1);
    setenv("LANG", "fr_FR.UTF-8", 1);

    const GPGMELibrary& library = testing::systemGPGME();
    EXPECT_EQ(&testing::systemGPGME(), &library);

    ASSERT_TRUE(library.isAvailable());
    EXPECT_EQ(library.path(), std::filesystem::canonical(systemLibrary).string());
    ASSERT_TRUE(library.version().has_value());
    EXPECT_EQ(GPGVersion::fromText(*library.version()), library.version());
    for (const char* removed : {"LD_BIND_NOW", "GPGME_DEBUG", "GNUPGHOME", "GPG_AGENT_INFO"}) {
        EXPECT_EQ(std::getenv(removed), nullptr) << removed;
    }
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("LC_ALL"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("TMPDIR"), "/tmp");
    EXPECT_EQ(std::getenv("HOME"), home_.path().string());
}

TEST_F(GPGMEHelperTest, DetectsTheEngineThatGPGMERunsAndItsVersion) {
    const auto expected = GPGEngine::versionAtPath("/usr/bin/gpg");
    ASSERT_TRUE(expected.has_value());
    GPGEngine engine(testing::systemGPGME());
    EXPECT_EQ(engine.version(), expected);
    EXPECT_EQ(engine.executablePath(), "/usr/bin/gpg");
    engine.refresh();
    EXPECT_EQ(engine.version(), expected);
}

TEST_F(GPGMEHelperTest, TheControlledEnvironmentCarriesOnlyItsOwnNamesAndCleanSessionValues) {
    setenv("DISPLAY", ":7", 1);
    setenv("WAYLAND_DISPLAY", "wayland-0\n", 1);
    setenv("SECRET_TOKEN", "x", 1);
    const auto environment = GPGEnvironment::controlledEnvironment();
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SECRET_TOKEN");
    std::vector<std::string> names;
    for (const auto& entry : environment) {
        names.push_back(entry.first);
    }
    std::vector<std::string> expected{"DISPLAY", "HOME", "LANG", "LC_ALL", "PATH", "TMPDIR"};
    for (const char* session : {"XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (std::getenv(session) != nullptr) {
            expected.emplace_back(session);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(environment.at("PATH"),
              "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin");
    EXPECT_EQ(environment.at("DISPLAY"), ":7");
}

TEST_F(GPGMEHelperTest, AHomeThatOthersCanWriteIsLeftOut) {
    ASSERT_EQ(chmod(home_.path().c_str(), 0777), 0);
    EXPECT_FALSE(GPGEnvironment::controlledEnvironment().contains("HOME"));
    GPGEnvironment::replaceAccountHomeLookup([] { return std::optional<std::string>(); });
    EXPECT_FALSE(GPGEnvironment::controlledEnvironment().contains("HOME"));
}

TEST(GPGMELibraryTest, SkipsUntrustedCandidatesAndReportsAMissingLibrary) {
    const GPGMELibrary missing = GPGMELibrary::load(
        {{"/nonexistent/libgpgme.so.11", {"/nonexistent"}, OwnerPolicy::rootOnly}});
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_EQ(missing.path(), std::nullopt);
    EXPECT_EQ(missing.version(), std::nullopt);

    // The real library, but under roots it does not lie in: rejected without being opened.
    const GPGMELibrary outside =
        GPGMELibrary::load({{systemLibrary, {"/usr/local/lib"}, OwnerPolicy::rootOnly}});
    EXPECT_FALSE(outside.isAvailable());
}

TEST(GPGMELibraryTest, ACandidateOfAnotherOwnerIsSkippedForTheNext) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the copy to another owner";
    }
    TemporaryDirectory root;
    const std::string copy = root / std::filesystem::path(systemLibrary).filename().string();
    std::filesystem::copy_file(systemLibrary, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0444), 0);
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    const GPGMELibrary library = GPGMELibrary::load({
        {copy, {root.path().string()}, OwnerPolicy::rootOnly},
        {systemLibrary, {"/usr/lib/x86_64-linux-gnu"}, OwnerPolicy::rootOnly},
    });
    ASSERT_TRUE(library.isAvailable());
    EXPECT_EQ(library.path(), std::filesystem::canonical(systemLibrary).string());
}

struct VersionCase {
    const char* version;
    bool meetsMinimum;
};

TEST(EngineVersionTest, ComparesComponentsWithMissingOnesAsZero) {
    const std::vector<VersionCase> cases{{"2.4.9", true},
                                         {"2.4.10", true},
                                         {"2.5", true},
                                         {"2.4", false},
                                         {"2.2.41", false},
                                         {"3", true},
                                         {"2.4.9.0", true},
                                         {"", false},
                                         {"2.18446744073709551616", true},
                                         {"2.4.99999999999999999999999", true},
                                         {"1.18446744073709551618", false}};
    for (const auto& test : cases) {
        EXPECT_EQ(GPGVersion::meetsMinimum(test.version), test.meetsMinimum) << test.version;
    }
    EXPECT_EQ(GPGVersion::components("gpg 2.4.10-beta3"),
              (std::vector<std::uint64_t>{2, 4, 10, 3}));
    EXPECT_EQ(GPGVersion::components("18446744073709551615.18446744073709551616"),
              (std::vector<std::uint64_t>(2, UINT64_MAX)));
    EXPECT_EQ(GPGVersion::fromText("gpg (GnuPG) 2.2.40\nlibgcrypt 1.10.1"), "2.2.40");
    EXPECT_EQ(GPGVersion::fromText("release 7, build 3."), std::nullopt);
    EXPECT_EQ(GPGVersion::fromText(""), std::nullopt);
}

TEST(EngineVersionTest, OnlyGnuPGProgramsInsideAnInstallationFamilyAreTrusted) {
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpg"), "/usr/bin/gpg");
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpgsm"), "/usr/bin/gpgsm");
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpg-agent"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("usr/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/opt/gnupg/bin/gpg"), std::nullopt);
}

TEST_F(GPGMEHelperTest, OptionProbeAnswersFromTheEngineListAndRefusesMalformedNames) {
    GPGEngine engine(testing::systemGPGME());
    EXPECT_TRUE(engine.supportsOption("--quick-set-expire"));
    EXPECT_TRUE(engine.supportsOption("--sign"));
    EXPECT_FALSE(engine.supportsOption("--no-such-option-anywhere"));
    EXPECT_FALSE(engine.supportsOption("quick-set-expire"));
    EXPECT_FALSE(engine.supportsOption("--" + std::string(127, 'x')));
}

struct RejectedCommand {
    const char* name;
    std::vector<std::string> arguments;
    double timeout;
    std::size_t limit;
    const char* message;
};

TEST_F(GPGMEHelperTest, RejectsMalformedCommandsBeforeRunningAnything) {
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

TEST_F(GPGMEHelperTest, RunsGnuPGAndKeepsOutputOnlyOnSuccess) {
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
