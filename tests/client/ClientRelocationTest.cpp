/*
 * Copies the client program and its locale tree into a fresh prefix, runs the copy there with an
 * unknown command under a German environment, and expects exit status 2 and the German error text.
 */
#include "support/ChildProcess.h"
#include "support/GermanLocale.h"
#include "support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace ondrik {
namespace {

// A newcomer's copy of an install: bin/ and share/ moved together to a folder of their own.
TEST(ClientRelocationTest, ACopiedInstallFindsItsStringTablesBesideItsProgram) {
    const testing::TemporaryDirectory prefix;
    const auto bin = prefix.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(ONDRIK_CLIENT_EXECUTABLE, bin / "ondrik-gpg-client");
    std::filesystem::create_directories(prefix.path() / "share");
    std::filesystem::copy(ONDRIK_LOCALE_DIRECTORY, prefix.path() / "share" / "locale",
                          std::filesystem::copy_options::recursive);
    // The child takes its language from options.environment. This object lets the test stop early
    // on a machine with no usable German locale, where the German text could not appear.
    const testing::GermanLocale locale;
    ASSERT_TRUE(locale.usable());
    testing::ChildProcess::Options options;
    options.collectErrors = true;
    options.environment = {"LANG=de_DE.UTF-8", "LANGUAGE=de"};
    testing::ChildProcess client({(bin / "ondrik-gpg-client").string(), "bogus"}, options);
    const testing::ChildProcess::Finished finished = client.wait();
    EXPECT_EQ(finished.exitStatus, 2);
    EXPECT_NE(finished.output.find("unbekannter Befehl „bogus“."), std::string::npos)
        << finished.output;
}

} // namespace
} // namespace ondrik
