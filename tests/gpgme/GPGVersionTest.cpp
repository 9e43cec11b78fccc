/*
 * Checks that versions are compared number by number and picked out of surrounding text.
 */
#include "gpgme/GPGVersion.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

struct VersionCase {
    const char* version;
    bool meetsMinimum;
};

TEST(GPGVersionTest, ComparesComponentsWithMissingOnesAsZero) {
    // The minimum lies above 2.4.0 and no higher than 2.4.9. As text, 2.4.10 would sort before
    // 2.4.9. The long numbers exceed 64 bits: wrapped around, 2.18446744073709551616 would become
    // 2.0 and fail.
    const std::vector<VersionCase> cases{{"2.4.9", true},
                                         {"2.4.10", true},
                                         {"2.5", true},
                                         {"2.4", false},
                                         {"2.2.41", false},
                                         {"3", true},
                                         {"2.4.9.0", true},
                                         {"", false},
                                         {"2.18446744073709551616", true},
                                         {"2.4.99999999999999999999999", true},
                                         {"1.18446744073709551618", false}};
    for (const auto& test : cases) {
        EXPECT_EQ(GPGVersion::meetsMinimum(test.version), test.meetsMinimum) << test.version;
    }
    EXPECT_EQ(GPGVersion::components("gpg 2.4.10-beta3"),
              (std::vector<std::uint64_t>{2, 4, 10, 3}));
    // The first number is the largest that fits and the second is one more, which is held at the
    // maximum.
    EXPECT_EQ(GPGVersion::components("18446744073709551615.18446744073709551616"),
              (std::vector<std::uint64_t>(2, UINT64_MAX)));
    EXPECT_EQ(GPGVersion::fromText("gpg (GnuPG) 2.2.40\nlibgcrypt 1.10.1"), "2.2.40");
    // A lone number, or one with a dot but no digit after it, is no version.
    EXPECT_EQ(GPGVersion::fromText("release 7, build 3."), std::nullopt);
    EXPECT_EQ(GPGVersion::fromText(""), std::nullopt);
}

} // namespace
} // namespace ondrik
