/*
 * Sends requests to a handler on the installed GnuPG and checks the failure answers: the
 * connector's code, GnuPG's own code where there is one, and the English text. keys() prepares the
 * keys and the message that the requests use, and expectFailure compares the answer. The GnuPG
 * home, the handler and the keys are shared by the tests; the last two are made on first use,
 * because they need the global environment to be set up already.
 */
#include "HandlerCall.h"
#include "handler/GPGConnectorRequestHandler.h"
#include "support/GermanLocale.h"
#include "support/GnuPGTestHome.h"
#include "support/SharedGnuPGHome.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace ondrik {
namespace {

using testing::GnuPGTestHome;
using testing::SharedGnuPGHome;

// Registered while statics are initialised, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may.
const auto* const sharedHome = ::testing::AddGlobalTestEnvironment(new SharedGnuPGHome);

GnuPGTestHome& home() {
    return SharedGnuPGHome::home();
}

GPGConnectorResponse perform(const GPGConnectorRequest& call) {
    static GPGConnectorRequestHandler handler(testing::onSystemGnuPG());
    return testing::performRequest(handler, call);
}

struct Expected {
    const char* errorCode;
    const char* gnupgErrorCode; // nullptr: GnuPG gave none
    std::string error;
};

void expectFailure(const GPGConnectorResponse& response, const Expected& expected) {
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.errorCode, expected.errorCode);
    EXPECT_EQ(response.gnupgErrorCode, expected.gnupgErrorCode != nullptr
                                           ? std::optional<std::string>(expected.gnupgErrorCode)
                                           : std::nullopt);
    EXPECT_EQ(response.error, expected.error);
    EXPECT_FALSE(response.keys || response.data || response.capabilities);
}

// Keys of every kind a request may name wrongly, made once.
struct Keys {
    std::string own;
    std::string signOnly;
    std::string publicOnly;
    std::string encryptedToOther;
};

const Keys& keys() {
    static const Keys made = [] {
        Keys result;
        result.own = home().generateKey("Faye <faye@example.org>");
        result.signOnly =
            home().generateExpiringKey("Gus <gus@example.org>", std::chrono::hours(1));
        // This second home lives only until the lambda returns, so the secret key made in it stays
        // out of reach of the shared home, which imports just the public half.
        GnuPGTestHome other;
        result.publicOnly = other.generateKey("Hal <hal@example.org>");
        EXPECT_EQ(home().gpg({"--import"}, other.exportPublicKey(result.publicOnly)).status, 0);
        // Needs a secret key to certify with, so it has to follow the key generation above.
        EXPECT_EQ(home().gpg({"--quick-lsign-key", result.publicOnly}).status, 0);
        result.encryptedToOther =
            other.gpg({"--armor", "--encrypt", "--recipient", result.publicOnly}, "for Hal").out;
        return result;
    }();
    return made;
}

GPGConnectorRequest encryptTo(const std::string& recipient) {
    auto request = testing::requestFor("encrypt");
    request.data = SecureBytes(std::string_view("a word"));
    request.recipientFingerprints = std::vector<std::string>{recipient};
    return request;
}

TEST(FailureCodeTest, EachKeyGnuPGRefusesNamesItsCauseAndGnuPGsOwnCode) {
    const Keys& named = keys();
    expectFailure(perform(encryptTo(named.signOnly)),
                  {"connector.error.key_unusable", "GPG_ERR_UNUSABLE_PUBKEY",
                   "Encryption failed: Unusable public key"});

    auto decrypt = testing::requestFor("decrypt");
    decrypt.data = SecureBytes(std::string_view(named.encryptedToOther));
    expectFailure(perform(decrypt), {"connector.error.no_secret_key", "GPG_ERR_NO_SECKEY",
                                     "Decryption failed: No secret key"});

    auto sign = testing::requestFor("sign");
    sign.data = SecureBytes(std::string_view("a word"));
    sign.signerFingerprint = named.publicOnly;
    sign.signatureKind = "detached";
    expectFailure(perform(sign),
                  {"connector.error.no_secret_key", nullptr, "Signing key not found"});

    // Forty hex digits, so the value is well formed and only the lookup fails.
    const std::string unknown = "0123456789ABCDEF0123456789ABCDEF01234567";
    auto find = testing::requestFor("findKey");
    find.fingerprint = unknown;
    expectFailure(perform(find),
                  {"connector.error.key_not_found", nullptr, "Key not found: " + unknown});
    auto exported = testing::requestFor("exportPublicKey");
    exported.fingerprint = unknown;
    expectFailure(perform(exported),
                  {"connector.error.key_not_found", nullptr, "GnuPG finished without a result."});
}

// The wire speaks English for every client, which translates by the code.
TEST(FailureCodeTest, GnuPGsWordsOnTheWireAreEnglishUnderAGermanLocale) {
    // Fetched before the locale changes, so key generation can't run under German settings.
    const Keys& named = keys();
    const testing::GermanLocale german;
    // Without a usable German locale the texts would be English anyway and the test would prove
    // nothing.
    ASSERT_TRUE(german.usable());
    expectFailure(perform(encryptTo(named.signOnly)),
                  {"connector.error.key_unusable", "GPG_ERR_UNUSABLE_PUBKEY",
                   "Encryption failed: Unusable public key"});
}

TEST(FailureCodeTest, OutputOverTheLimitIsRefusedWithItsOwnCode) {
    // Armor makes a third more of what does not compress.
    SecureBytes noise(std::string(ConnectorLimits::outputBytes / 4 * 3 + 4096, '\0'));
    // Zeros would shrink to almost nothing under compression, random bytes do not. Armor writes 4
    // characters for 3 bytes, so with a limit of 64 MiB the first 48 MiB already fill it, and the
    // 4096 bytes more exceed it while the input itself stays below 64 MiB.
    randombytes_buf(noise.data(), noise.size());
    auto encrypt = encryptTo(keys().own);
    encrypt.data = std::move(noise);
    expectFailure(perform(encrypt),
                  {"connector.error.output_too_large", nullptr,
                   "OpenPGP output exceeds the connector's 64 MiB safety limit."});
}

} // namespace
} // namespace ondrik
