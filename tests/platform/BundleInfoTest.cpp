/*
 * Checks typed lookup in a bundle built from literal values, then which keys the running program's
 * own bundle holds.
 */
#include "platform/BundleInfo.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(BundleInfoTest, OnlyStringValuesCountAsStrings) {
    const BundleInfo bundle({{"CFBundleShortVersionString", std::string("1.2.3")},
                             {"CFBundleVersion", std::int64_t{42}},
                             {"Flag", true}});
    EXPECT_EQ(bundle.string("CFBundleShortVersionString"), "1.2.3");
    // The integer 42 is not converted to "42"; the lookup gives nullopt, just as for an absent
    // key, and only contains tells the two apart.
    EXPECT_EQ(bundle.string("CFBundleVersion"), std::nullopt);
    EXPECT_TRUE(bundle.contains("CFBundleVersion"));
    EXPECT_EQ(bundle.string("Missing"), std::nullopt);
}

TEST(BundleInfoTest, TheProgramBundleCarriesTheBuildVersionAndLeavesUnsetSettingsOut) {
    const BundleInfo& bundle = BundleInfo::main();
    EXPECT_TRUE(bundle.string("CFBundleShortVersionString").has_value());
    EXPECT_TRUE(bundle.string("CFBundleVersion").has_value());
    EXPECT_FALSE(bundle.contains("ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY"));
}

} // namespace
} // namespace ondrik
