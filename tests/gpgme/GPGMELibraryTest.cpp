/*
 * Checks which GPGME library file gets loaded and what the process environment looks like
 * afterwards. The candidates given to load are taken in order: one that fails its root or owner
 * check is passed over, and when none is left the result is an object that reports itself
 * unavailable instead of an error. The first test uses the shared testing::systemGPGME() instance
 * instead, so its variables have to be set before that instance is first asked for.
 */
#include "gpgme/GPGMELibrary.h"

#include "TemporaryAccountHome.h"
#include "gpgme/GPGVersion.h"
#include "support/SystemGnuPG.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrik {
namespace {

using testing::TemporaryDirectory;

constexpr const char* systemLibrary = ONDRIK_SYSTEM_GPGME_LIBRARY;

// Every test that reaches GPGME points it at a throw-away home first;
// ctest runs each test in a process of its own, so each load starts fresh.
class GPGMELibraryTest : public testing::TemporaryAccountHome {};

TEST_F(GPGMELibraryTest, LoadsTheSystemLibraryOnceAfterCleaningTheEnvironment) {
    setenv("LD_BIND_NOW", "1", 1);
    setenv("GPGME_DEBUG", "9:/tmp/should-not-exist", 1);
    setenv("GNUPGHOME", "/nonexistent", 1);
    setenv("GPG_AGENT_INFO", "x", 1);
    setenv("LANG", "fr_FR.UTF-8", 1);

    const GPGMELibrary& library = testing::systemGPGME();
    EXPECT_EQ(&testing::systemGPGME(), &library);

    ASSERT_TRUE(library.isAvailable());
    // The reported path has its symlinks resolved, so a configured path that is itself a link has
    // to be made canonical before comparing.
    EXPECT_EQ(library.path(), std::filesystem::canonical(systemLibrary).string());
    ASSERT_TRUE(library.version().has_value());
    // Holds only if version() is already the bare dotted number: extracting a version from it must
    // give back the same text.
    EXPECT_EQ(GPGVersion::fromText(*library.version()), library.version());
    for (const char* removed : {"LD_BIND_NOW", "GPGME_DEBUG", "GNUPGHOME", "GPG_AGENT_INFO"}) {
        EXPECT_EQ(std::getenv(removed), nullptr) << removed;
    }
    EXPECT_STREQ(std::getenv("LANG"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("LC_ALL"), "C.UTF-8");
    EXPECT_STREQ(std::getenv("TMPDIR"), "/tmp");
    EXPECT_EQ(std::getenv("HOME"), home_.path().string());
}

TEST_F(GPGMELibraryTest, SkipsUntrustedCandidatesAndReportsAMissingLibrary) {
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

TEST_F(GPGMELibraryTest, ACandidateOfAnotherOwnerIsSkippedForTheNext) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the copy to another owner";
    }
    TemporaryDirectory root;
    const std::string copy = root / std::filesystem::path(systemLibrary).filename().string();
    std::filesystem::copy_file(systemLibrary, copy);
    // Neither mode lets group or others write, which leaves the foreign owner as the reason for
    // passing over the copy.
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

} // namespace
} // namespace ondrik
