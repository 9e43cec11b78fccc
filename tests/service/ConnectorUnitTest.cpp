#include "RunningConnector.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace ondrik::testing {
namespace {

using nlohmann::json;

constexpr const char* passphrase = "unit test passphrase";

std::string accountHome() {
    const passwd* account = ::getpwuid(::getuid());
    return account == nullptr ? std::string() : std::string(account->pw_dir);
}

// The [Service] settings of a unit file, as key and value.
std::vector<std::pair<std::string, std::string>> serviceSettings(const std::string& unitPath) {
    std::ifstream unit(unitPath);
    std::vector<std::pair<std::string, std::string>> settings;
    std::string section;
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with('[')) {
            section = line;
        } else if (section == "[Service]" && !line.starts_with('#') &&
                   line.find('=') != std::string::npos) {
            settings.emplace_back(line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
        }
    }
    return settings;
}

struct UnitSandbox {
    ConnectorSurroundings surroundings;
    std::vector<std::string> unsupported;
};

// What systemd makes of the unit's file-system settings: %h is the account's home, %t the
// runtime directory, and a '-' before a path lets it be missing.
UnitSandbox sandboxOf(const std::string& unitPath) {
    UnitSandbox sandbox;
    for (const auto& [key, value] : serviceSettings(unitPath)) {
        if (key == "ProtectSystem") {
            sandbox.surroundings.readOnlyRoot = value == "strict";
            if (value != "strict" && value != "no") {
                sandbox.unsupported.push_back(key + "=" + value);
            }
        } else if (key == "ReadWritePaths") {
            std::istringstream paths(value);
            for (std::string path; paths >> path;) {
                const bool optional = path.starts_with('-');
                path.erase(0, optional ? 1 : 0);
                if (path.starts_with("%h")) {
                    path.replace(0, 2, accountHome());
                } else if (path.starts_with("%t")) {
                    path.replace(0, 2, runtimeDirectoryMark);
                }
                sandbox.surroundings.writable.push_back(path);
            }
        } else if (key == "PrivateTmp") {
            if (value == "yes" || value == "true") {
                sandbox.surroundings.writable.emplace_back("/tmp");
            }
        } else if (key == "RestrictSUIDSGID") {
            sandbox.surroundings.refuseOpenat2 = value == "yes" || value == "true";
        } else if (key == "ProtectHome" && value != "no") {
            sandbox.unsupported.push_back(key + "=" + value);
        }
    }
    return sandbox;
}

json lifecycleChange(const RunningConnector& connector, json request) {
    const std::string operation = request["operation"];
    request["confirmationOperation"] = operation;
    request["operation"] = "prepareLifecycleMutation";
    const json prepared = connector.call(request.dump());
    if (!replyOk(prepared)) {
        return prepared;
    }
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
    ASSERT_TRUE(sandbox.unsupported.empty())
        << "a setting this test cannot apply yet: " << sandbox.unsupported.front();
    ASSERT_TRUE(sandbox.surroundings.readOnlyRoot) << "the unit no longer protects the system";

    const std::string own =
        home_.generateKey("Una <una@example.org>", KeyType::ed25519, passphrase);
    const std::string revoked = home_.generateKey("Rex <rex@example.org>");
    GnuPGTestHome other;
    const std::string offered = other.generateKey("Ola <ola@example.org>");
    RunningConnector connector(home_, sandbox.surroundings);
    ASSERT_TRUE(connector.published());

    const json imported = connector.call(json{{"protocolVersion", 2},
                                              {"operation", "importPublicKey"},
                                              {"data", base64(other.exportPublicKey(offered))}}
                                             .dump());
    EXPECT_TRUE(replyOk(imported)) << replyError(imported);

    const json applied =
        lifecycleChange(connector, {{"protocolVersion", 2},
                                    {"operation", "applyRevocationCertificate"},
                                    {"fingerprint", revoked},
                                    {"data", base64(home_.revocationCertificate(revoked))}});
    EXPECT_TRUE(replyOk(applied)) << replyError(applied);

    const json encrypted = connector.call(json{
        {"protocolVersion", 2},
        {"operation", "encrypt"},
        {"data", base64("for the unit")},
        {"recipientFingerprints", {own}}}.dump());
    ASSERT_TRUE(replyOk(encrypted)) << replyError(encrypted);
    const json decrypted = connector.call(
        json{{"protocolVersion", 2}, {"operation", "decrypt"}, {"data", encrypted["data"]}}.dump());
    EXPECT_TRUE(replyOk(decrypted)) << replyError(decrypted);
    EXPECT_EQ(decrypted.value("data", ""), base64("for the unit"));

    const json neverExpires = lifecycleChange(
        connector,
        {{"protocolVersion", 2}, {"operation", "changeExpiration"}, {"fingerprint", own}});
    EXPECT_TRUE(replyOk(neverExpires)) << replyError(neverExpires);

    expectStopsCleanly(connector);
}

} // namespace
} // namespace ondrik::testing
