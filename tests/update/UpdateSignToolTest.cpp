/*
 * Runs the signing tool as a child process and judges it by exit status and output. The manifest
 * it prints must pass the library's own decode and verify, which ties the tool to what the
 * connector accepts. The same arguments are then spoiled in several ways to tell usage errors,
 * status 2, from a refused key file, status 1.
 */
#include "platform/TeamKeyFile.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"
#include "update/ConnectorUpdateManifest.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ondrik {
namespace {

using testing::ChildProcess;

ChildProcess::Finished runTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ONDRIK_UPDATE_SIGN_EXECUTABLE);
    ChildProcess tool(std::move(arguments), {});
    return tool.wait();
}

TEST(UpdateSignToolTest, WritesAManifestTheConnectorAcceptsFromAPrivateKeyOnly) {
    const testing::TemporaryDirectory directory;
    const std::string secretKey = directory / "update.secret";
    const TeamKeyPair keys = TeamKeyPair::generate();
    ASSERT_TRUE(TeamKeyFile::writeSecretKey(secretKey, keys.secretKey.span()));
    const std::string host = std::string(ConnectorUpdateConfiguration::officialDownloadHost());
    const std::vector<std::string> arguments{"--secret-key",
                                             secretKey,
                                             "--version",
                                             "2.0",
                                             "--build",
                                             "40",
                                             "--download-url",
                                             "https://" + host + "/download/gpg-connector/",
                                             "--release-notes-url",
                                             "https://" + host + "/notes/2.0",
                                             "--sha256",
                                             std::string(64, 'A')};

    const auto run = runTool(arguments);
    ASSERT_EQ(run.exitStatus, 0);
    const auto manifest = ConnectorUpdateManifest::decode(run.output);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // No protocol option is passed, so 1 and 2 are the tool's defaults.
    EXPECT_EQ(manifest->minimumProtocolVersion, 1);
    EXPECT_EQ(manifest->maximumProtocolVersion, 2);
    // Version 2.0 is newer than the running 1.4, so the verdict holds true as well as being free
    // of error.
    const auto verdict = ConnectorUpdateManifest::verify(*manifest, "1.4", "37", keys.publicKey);
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_TRUE(*verdict);

    std::vector<std::string> badNumber = arguments;
    badNumber.insert(badNumber.end(), {"--format-version", "1x"});
    // Dropping the last two arguments removes "--sha256" together with its value.
    for (const auto& usage : {std::vector<std::string>(arguments.begin(), arguments.end() - 2),
                              badNumber, std::vector<std::string>{"--sign"}}) {
        EXPECT_EQ(runTool(usage).exitStatus, 2);
    }

    // The arguments worked above, so the file mode is the one change: the key is now readable by
    // others. Empty output means no manifest can be picked up from a failed run.
    ASSERT_EQ(::chmod(secretKey.c_str(), 0644), 0);
    const auto refused = runTool(arguments);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.output, "");
}

} // namespace
} // namespace ondrik
