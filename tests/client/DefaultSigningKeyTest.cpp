/*
 * Checks the two sources of a default signing key: the text of a gpg configuration and, as the
 * fallback, a list of keys.
 */
#include "client/DefaultSigningKey.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(DefaultSigningKeyTest, TheLastDefaultKeyOfGpgConfCounts) {
    const struct {
        const char* configuration;
        std::optional<std::string> key;
    } cases[] = {
        {"", std::nullopt},
        {"# default-key AAAA\nkeyserver hkps://keys.example.org\n", std::nullopt},
        {"default-keys AAAA\ndefault-key\n", std::nullopt},
        {"  default-key\t0xAAAA  \r\n", "0xAAAA"},
        {"default-key AAAA\ndefault-key Bob <bob@example.org>\n", "Bob <bob@example.org>"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.configuration);
        EXPECT_EQ(DefaultSigningKey::configured(test.configuration), test.key);
    }
}

TEST(DefaultSigningKeyTest, TheFirstSecretKeyThatCanSignIsTheFallback) {
    Key publicOnly;
    publicOnly.fingerprint = "PUBLIC";
    publicOnly.canSign = true;
    // Each unusable key fails for one reason only, here the expiry, so dropping any single check
    // would let one of them through.
    Key expired = publicOnly;
    expired.fingerprint = "EXPIRED";
    expired.hasSecretKey = true;
    expired.isExpired = true;
    Key encryptOnly = publicOnly;
    encryptOnly.fingerprint = "ENCRYPT";
    encryptOnly.hasSecretKey = true;
    encryptOnly.canSign = false;
    Key usable = publicOnly;
    usable.fingerprint = "USABLE";
    usable.hasSecretKey = true;
    Key later = usable;
    later.fingerprint = "LATER";

    // later is as good as usable, so only the order of the list decides between them.
    const auto first =
        DefaultSigningKey::firstUsable({publicOnly, expired, encryptOnly, usable, later});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fingerprint, "USABLE");
    EXPECT_FALSE(DefaultSigningKey::firstUsable({publicOnly, expired, encryptOnly}));
}

} // namespace
} // namespace ondrik
