/*
 * Feeds armored OpenPGP blocks to OpenPGPArmor::dearmored and compares the bytes that come back.
 * The accepted blocks carry one payload, so a header line, CRLF endings, line breaks in the base64
 * and a missing checksum must leave the result unchanged. Input that is not a complete block must
 * give one fixed error text.
 */
#include "client/OpenPGPArmor.h"

#include <gtest/gtest.h>
#include <string>

namespace ondrik {
namespace {

TEST(OpenPGPArmorTest, TheBinaryIsTheBase64BetweenTheHeadersAndTheChecksum) {
    const struct {
        const char* name;
        std::string armored;
    } cases[] = {
        {"plain",
         "-----BEGIN PGP SIGNATURE-----\n\niQEz\nAAEC\n=abcd\n-----END PGP SIGNATURE-----\n"},
        {"headers and CRLF", "-----BEGIN PGP SIGNATURE-----\r\nComment: made by gpg\r\n\r\niQEz\r\n"
                             "AAEC\r\n=abcd\r\n-----END PGP SIGNATURE-----\r\n"},
        {"no checksum", "-----BEGIN PGP MESSAGE-----\n\niQEzAAEC\n-----END PGP MESSAGE-----\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto binary = OpenPGPArmor::dearmored(test.armored);
        ASSERT_TRUE(binary) << binary.error().message;
        // iQEz decodes to 89 01 33 and AAEC to 00 01 02. The explicit length of 6 keeps the zero
        // byte from ending the expected string early.
        EXPECT_EQ(std::string(binary->view()), std::string("\x89\x01\x33\x00\x01\x02", 6));
    }
}

TEST(OpenPGPArmorTest, WhatIsNotAnArmoredBlockIsAnError) {
    // The last block has both marker lines but nothing between them, which counts as an error and
    // not as empty output.
    for (const char* armored : {"", "iQEz\n", "-----BEGIN PGP SIGNATURE-----\n\niQ!z\n=abcd\n",
                                "-----BEGIN PGP SIGNATURE-----\n\niQEz\n",
                                "-----BEGIN PGP SIGNATURE-----\n\n-----END PGP SIGNATURE-----\n"}) {
        SCOPED_TRACE(armored);
        const auto binary = OpenPGPArmor::dearmored(armored);
        ASSERT_FALSE(binary);
        EXPECT_EQ(binary.error().message,
                  "The GPG Connector's armored result could not be turned into binary OpenPGP.");
    }
}

} // namespace
} // namespace ondrik
