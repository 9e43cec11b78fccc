/*
 * Checks typed lookup of settings, first in a bundle built by the test and then in the one of the
 * test program.
 */
#include "platform/BundleInfo.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

TEST(BundleInfoTest, OnlyStringValuesCountAsStrings) {
    const BundleInfo bundle({{BundleInfo::versionKey, std::string("1.2.3")},
                             {BundleInfo::buildNumberKey, std::int64_t{42}},
                             {"Flag", true}});
    EXPECT_EQ(bundle.string(BundleInfo::versionKey), "1.2.3");
    // The key exists but holds an integer, so string() gives nothing although contains() finds it.
    EXPECT_EQ(bundle.string(BundleInfo::buildNumberKey), std::nullopt);
    EXPECT_TRUE(bundle.contains(BundleInfo::buildNumberKey));
    EXPECT_EQ(bundle.string("Missing"), std::nullopt);
}

TEST(BundleInfoTest, TheProgramBundleCarriesTheBuildVersionAndLeavesUnsetSettingsOut) {
    const BundleInfo& bundle = BundleInfo::main();
    EXPECT_TRUE(bundle.string(BundleInfo::versionKey).has_value());
    EXPECT_TRUE(bundle.string(BundleInfo::buildNumberKey).has_value());
    // A setting left unset must be absent, not present with an empty value.
    EXPECT_FALSE(bundle.contains("ONDRIK_CONNECTOR_UPDATE_PUBLIC_KEY"));
}

} // namespace
} // namespace ondrik
