/*
 * Checks how GPGEngine finds the gpg that GPGME runs, reads its version, accepts program paths and
 * answers whether an option exists. The engine works out path and version once and keeps them;
 * refresh looks again. The last test replaces /usr/bin/gpg, for this process only, with a program
 * that never answers, and counts its runs to show when a failed version query is repeated.
 */
#include "gpgme/GPGEngine.h"

#include "TemporaryAccountHome.h"
#include "support/SystemGnuPG.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    // The path is compared as written: /bin/gpg is refused even where /bin is a link to /usr/bin.
    // gpg-agent above is refused for its name, although its directory is accepted.
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("usr/bin/gpg"), std::nullopt);
    EXPECT_EQ(GPGEngine::trustedExecutablePath("/opt/gnupg/bin/gpg"), std::nullopt);
}

TEST_F(GPGEngineTest, OptionProbeAnswersFromTheEngineListAndRefusesMalformedNames) {
    GPGEngine engine(testing::systemGPGME());
    EXPECT_TRUE(engine.supportsOption("--quick-set-expire"));
    EXPECT_TRUE(engine.supportsOption("--sign"));
    EXPECT_FALSE(engine.supportsOption("--no-such-option-anywhere"));
    // The same option is found above with its two dashes; without them the name is malformed and
    // the answer is false.
    EXPECT_FALSE(engine.supportsOption("quick-set-expire"));
    EXPECT_FALSE(engine.supportsOption("--" + std::string(127, 'x')));
}

// A copy of a gpg that never answers and notes how often it was asked.
class SilentGnuPG {
public:
    SilentGnuPG() {
        ::chmod(directory_.path().c_str(), 0755);
        std::filesystem::copy_file(ONDRIK_SILENT_GNUPG, program());
        // Removes the notes of an earlier run so that counting starts at zero. A file that does
        // not exist is no error here, and timesAsked then finds no lines.
        std::filesystem::remove(ONDRIK_SILENT_GNUPG_RUNS);
    }
    std::string program() const { return directory_ / "gpg"; }
    static std::size_t timesAsked() {
        std::ifstream file(ONDRIK_SILENT_GNUPG_RUNS);
        std::size_t lines = 0;
        for (std::string line; std::getline(file, line);) {
            ++lines;
        }
        return lines;
    }

private:
    testing::TemporaryDirectory directory_;
};

bool bindOverSystemGnuPG(const std::string& program) {
    // The order matters. The process first gets its own mount namespace, then propagation is
    // switched off for the whole tree, and only then is the program bound over gpg; otherwise the
    // bind could reach the rest of the system.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(program.c_str(), "/usr/bin/gpg", nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(GPGEngineTest, AGnuPGThatDidNotTellItsVersionIsAskedAgainOnlyOnceItsFileChanged) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "binding a stand-in over /usr/bin/gpg needs root";
    }
    const SilentGnuPG silent;
    ASSERT_TRUE(bindOverSystemGnuPG(silent.program()));
    // File times are coarse: a file changed within the last second is always checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    GPGEngine engine(testing::systemGPGME());
    EXPECT_EQ(engine.version(), std::nullopt);
    engine.refresh();
    engine.refresh();
    EXPECT_EQ(engine.executablePath(), std::nullopt);
    // Creating the engine, asking for the version and refreshing twice ran the program once: the
    // failure is remembered for as long as the file stays the same.
    EXPECT_EQ(silent.timesAsked(), 1U);

    ::utimensat(AT_FDCWD, silent.program().c_str(), nullptr, 0);
    // Setting the file times to now changed the copy, and a bind mount shows the same file at
    // /usr/bin/gpg. The engine therefore sees a changed program and asks a second time.
    engine.refresh();
    EXPECT_EQ(silent.timesAsked(), 2U);
}

} // namespace
} // namespace ondrik
