#include "gpgme/GPGEngine.h"

#include "TemporaryAccountHome.h"
#include "support/SystemGnuPG.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

// Every test that reaches GPGME points it at a throw-away home first;
// ctest runs each test in a process of its own, so each load starts fresh.
class GPGEngineTest : public testing::TemporaryAccountHome {};

TEST_F(GPGEngineTest, DetectsTheEngineThatGPGMERunsAndItsVersion) {
    const auto expected = GPGEngine::versionAtPath("/usr/bin/gpg");
    ASSERT_TRUE(expected.has_value());
    GPGEngine engine(testing::systemGPGME());
    EXPECT_EQ(engine.version(), expected);
    EXPECT_EQ(engine.executablePath(), "/usr/bin/gpg");
    engine.refresh();
    EXPECT_EQ(engine.version(), expected);
}

TEST_F(GPGEngineTest, OnlyGnuPGProgramsInsideAnInstallationFamilyAreTrusted) {
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpg"), "/usr/bin/gpg");
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpgsm"), "/usr/bin/gpgsm");
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/usr/bin/gpg-agent"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("usr/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/opt/gnupg/bin/gpg"), std::nullopt);
}

TEST_F(GPGEngineTest, OptionProbeAnswersFromTheEngineListAndRefusesMalformedNames) {
    GPGEngine engine(testing::systemGPGME());
    EXPECT_TRUE(engine.supportsOption("--quick-set-expire"));
    EXPECT_TRUE(engine.supportsOption("--sign"));
    EXPECT_FALSE(engine.supportsOption("--no-such-option-anywhere"));
    EXPECT_FALSE(engine.supportsOption("quick-set-expire"));
    EXPECT_FALSE(engine.supportsOption("--" + std::string(127, 'x')));
}

} // namespace
} // namespace ondrik
