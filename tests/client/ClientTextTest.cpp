#include "client/ClientText.h"

#include <gtest/gtest.h>
#include <string>

namespace ondrik {
namespace {

TEST(ClientTextTest, TimesAreUtcAndOutOfRangeOnesStayReadable) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "2001-01-01 00:00:00 UTC"},
        {-978'307'200, "1970-01-01 00:00:00 UTC"},
        {-0.5, "2000-12-31 23:59:59 UTC"},
        {1e300, "1e+300 seconds after 2001-01-01 00:00:00 UTC"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ClientText::timestamp(ConnectorDate{test.seconds}), test.expected);
    }
}

TEST(ClientTextTest, TheVerdictNamesTheSignerAndSaysWhetherItIsValid) {
    GPGConnectorResponse unsigned_;
    unsigned_.wasSigned = false;
    EXPECT_EQ(ClientText::verification(unsigned_), "The message is not signed.\n");

    GPGConnectorResponse good;
    good.wasSigned = true;
    good.signatureValid = true;
    good.signatureState = "valid";
    good.signerKeyID = "89ABCDEF01234567";
    good.signerUserID = "Alice <alice@example.org>";
    good.signatureDate = ConnectorDate{0};
    EXPECT_EQ(ClientText::verification(good),
              "Signature valid by key 89ABCDEF01234567 (Alice <alice@example.org>), made "
              "2001-01-01 00:00:00 UTC.\nThe signature is valid.\n");

    GPGConnectorResponse bad;
    bad.wasSigned = true;
    bad.signatureValid = false;
    bad.signatureState = "invalid";
    EXPECT_EQ(ClientText::verification(bad), "Signature invalid.\nThe signature is NOT valid.\n");
}

} // namespace
} // namespace ondrik
