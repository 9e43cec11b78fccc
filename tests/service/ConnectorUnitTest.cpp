/*
 * Runs a connector under restrictions read from the service's unit file and sends it a series of
 * key and message operations. The unit's [Service] settings become the surroundings given to
 * RunningConnector, plus a list of settings that must not be on, which is checked before the
 * connector starts. Changes to a key's lifecycle take two calls, the second presenting the
 * challenge returned by the first. The test needs root and is skipped without it.
 */
#include "RunningConnector.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace ondrik::testing {
namespace {

using nlohmann::json;

constexpr const char* passphrase = "unit test passphrase";

// The [Service] settings of a unit file, as key and value.
std::vector<std::pair<std::string, std::string>> serviceSettings(const std::string& unitPath) {
    std::ifstream unit(unitPath);
    std::vector<std::pair<std::string, std::string>> settings;
    // Holds the whole header line, brackets included; it is empty before the first header, so
    // earlier lines are ignored.
    std::string section;
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with('[')) {
            section = line;
        } else if (section == "[Service]" && !line.starts_with('#') &&
                   line.find('=') != std::string::npos) {
            // Split at the first '=', so "Environment=A=B" gives the key "Environment" and the
            // value "A=B". A repeated key gives one entry for each line, in file order.
            settings.emplace_back(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
        }
    }
    return settings;
}

// A user manager sets these up only in a user namespace of the unit's own (systemd 257 makes
// one for them), where root's files look like the overflow user's and GPGME and gpg are refused.
constexpr std::array namespaceSettings{
    "PrivateUsers",         "ProtectSystem",     "ProtectHome",
    "PrivateTmp",           "ReadWritePaths",    "ReadOnlyPaths",
    "InaccessiblePaths",    "ExecPaths",         "NoExecPaths",
    "TemporaryFileSystem",  "BindPaths",         "BindReadOnlyPaths",
    "PrivateDevices",       "PrivateIPC",        "PrivateMounts",
    "PrivateNetwork",       "RootDirectory",     "ProtectKernelTunables",
    "ProtectKernelModules", "ProtectKernelLogs", "ProtectClock",
    "ProtectControlGroups", "ProtectHostname",
};

// The comparison is exact, so other text counts as on, for example "strict" or "read-only".
bool isOff(const std::string& value) {
    return value.empty() || value == "no" || value == "false";
}

// Splits the unit's settings by what the test does with them: the surroundings are reproduced
// around the connector, the listed ones make the test fail.
struct UnitSandbox {
    ConnectorSurroundings surroundings;
    std::vector<std::string> needingAUserNamespace;
};

UnitSandbox sandboxOf(const std::string& unitPath) {
    UnitSandbox sandbox;
    for (const auto& [key, value] : serviceSettings(unitPath)) {
        if (key == "RestrictSUIDSGID") {
            // Assigned at each occurrence, so the last such line in the unit decides.
            sandbox.surroundings.refuseOpenat2 = !isOff(value);
        } else if (std::ranges::find(namespaceSettings, key) != namespaceSettings.end() &&
                   !isOff(value)) {
            // Kept as written for the failure message: "ProtectHome=yes" is listed,
            // "ProtectHome=no" is not.
            sandbox.needingAUserNamespace.push_back(key + "=" + value);
        }
    }
    return sandbox;
}

// For changeExpiration, the first call has the operation prepareLifecycleMutation and names
// changeExpiration in confirmationOperation; the second has changeExpiration and the token. The
// request is a copy, so the caller's stays as it was.
json lifecycleChange(const RunningConnector& connector, json request) {
    // Taken out first, because the field is overwritten below and needed again for the second
    // call.
    const std::string operation = request["operation"];
    request["confirmationOperation"] = operation;
    request["operation"] = "prepareLifecycleMutation";
    const json prepared = connector.call(request.dump());
    // A refused preparation is returned as the result, so the caller's check reports its error.
    if (!replyOk(prepared)) {
        return prepared;
    }
    // The other fields, such as the fingerprint, go out unchanged in both calls.
    request["operation"] = operation;
    request.erase("confirmationOperation");
    request["destructiveConfirmationToken"] = prepared["confirmationChallenge"];
    return connector.call(request.dump());
}

class ConnectorUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for the connector's own mount namespace";
        }
    }

    GnuPGTestHome home_;
};

// Every operation works inside the sandbox the user unit gives the service; a change to the
// unit that breaks one of them fails here.
TEST_F(ConnectorUnitTest, EveryOperationWorksInsideTheUserUnitsSandbox) {
    const UnitSandbox sandbox =
        sandboxOf(ONDRIK_SOURCE_DIRECTORY "/data/ondrik-gpg-connector.service");
    // The message's front() is evaluated only when the assertion fails, and then the list has an
    // entry.
    ASSERT_TRUE(sandbox.needingAUserNamespace.empty())
        << "under a user manager this hides root's ownership of GPGME and gpg: "
        << sandbox.needingAUserNamespace.front();

    // The only key here made with a passphrase; it serves for encryption, decryption and the
    // change of expiration.
    const std::string own =
        home_.generateKey("Una <una@example.org>", KeyType::ed25519, passphrase);
    const std::string revoked = home_.generateKey("Rex <rex@example.org>");
    // A separate home, so the offered key is not yet in the connector's own when it is imported.
    GnuPGTestHome other;
    const std::string offered = other.generateKey("Ola <ola@example.org>");
    RunningConnector connector(home_, sandbox.surroundings);
    ASSERT_TRUE(connector.published());

    const json imported = connector.call(json{{"protocolVersion", 2},
                                              {"operation", "importPublicKey"},
                                              {"data", base64(other.exportPublicKey(offered))}}
                                             .dump());
    EXPECT_TRUE(replyOk(imported)) << replyError(imported);

    // Revokes Rex's key and not Una's, which the steps below still have to encrypt to.
    const json applied =
        lifecycleChange(connector, {{"protocolVersion", 2},
                                    {"operation", "applyRevocationCertificate"},
                                    {"fingerprint", revoked},
                                    {"data", base64(home_.revocationCertificate(revoked))}});
    EXPECT_TRUE(replyOk(applied)) << replyError(applied);

    // The braces around the fingerprint make a JSON array with one recipient.
    const json encrypted = connector.call(json{
        {"protocolVersion", 2},
        {"operation", "encrypt"},
        {"data", base64("for the unit")},
        {"recipientFingerprints", {own}}}.dump());
    // Asserted because the next request reads the "data" field, which must exist in a const json.
    ASSERT_TRUE(replyOk(encrypted)) << replyError(encrypted);
    const json decrypted = connector.call(
        json{{"protocolVersion", 2}, {"operation", "decrypt"}, {"data", encrypted["data"]}}.dump());
    EXPECT_TRUE(replyOk(decrypted)) << replyError(decrypted);
    // Both sides are base64. A reply without data compares as an empty string and fails here
    // without throwing.
    EXPECT_EQ(decrypted.value("data", ""), base64("for the unit"));

    const json neverExpires = lifecycleChange(
        connector,
        {{"protocolVersion", 2}, {"operation", "changeExpiration"}, {"fingerprint", own}});
    EXPECT_TRUE(replyOk(neverExpires)) << replyError(neverExpires);

    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
