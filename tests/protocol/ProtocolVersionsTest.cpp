/*
 * Checks which protocol version a request ends up with and which capabilities each version offers.
 * A table of cases goes through negotiate, with the offer built from the request's version and the
 * lifecycle flags, and the result is either a version or the one mismatch error. The remaining
 * tests cover the confirmation fields under version 1, the make-up of the offers, and the mapping
 * from operation names to capability names on which the version 1 check of operations rests.
 */
#include "protocol/ProtocolVersions.h"

#include "protocol/ConnectorError.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

using namespace ProtocolVersions;

const GPGConnectorLifecycleCapabilities allFlags{true, true, true, true, true, true, true, true};

struct NegotiationCase {
    const char* name;
    std::int64_t version;
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
    const char* operation;
    // Absent and empty are separate inputs: the first demands nothing, the second is a list with
    // no names, and both are accepted.
    std::optional<std::vector<std::string>> required;
    GPGConnectorLifecycleCapabilities flags;
    std::optional<std::int64_t> negotiated; // absent: protocolMismatch
};

class NegotiationTest : public testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, FollowsTheRulesInOrder) {
    const NegotiationCase& test = GetParam();
    GPGConnectorRequest request;
    request.protocolVersion = test.version;
    request.minimumProtocolVersion = test.minimum;
    request.maximumProtocolVersion = test.maximum;
    request.operation = test.operation;
    request.requiredCapabilities = test.required;
    // The offer follows the version the request claims, so a version 1 case with all flags set is
    // still offered the plain version 1 list.
    const auto result =
        negotiate(request, offeredCapabilities(test.version, lifecycleCapabilityNames(test.flags)));
    if (test.negotiated) {
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, *test.negotiated);
    } else {
        ASSERT_FALSE(result.has_value());
        // Refusals share one message, so a case shows that a request was refused but not which
        // rule refused it. Each refused case should therefore break a single rule.
        EXPECT_EQ(result.error().message,
                  "Ondrik and the GPG Connector use incompatible protocol versions.");
    }
}

// Repeating one offered name lets the 32 and 33 name cases differ in count alone, which shows that
// the limit counts entries and not distinct names.
std::vector<std::string> names(std::size_t count, const std::string& name) {
    return std::vector<std::string>(count, name);
}

// A request is not moved to another version: V3WithinItsOwnRange is refused although its range of
// 1 to 3 includes version 2. An unknown operation passes under version 2, but under version 1 its
// capability name must be on the offered list. That is why "Status" passes there, as it lowers to
// status, while "ListKeys" lowers to listkeys and not to list-keys. The last argument turns each
// name into part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    testing::Values(
        NegotiationCase{"V2Plain", 2, {}, {}, "status", {}, {}, 2},
        NegotiationCase{"V1WideRange", 1, 1, 5, "status", {}, {}, 1},
        NegotiationCase{"V2MinimumAbove", 2, 3, {}, "status", {}, {}, {}},
        NegotiationCase{"V2MaximumBelow", 2, 1, 1, "status", {}, {}, {}},
        NegotiationCase{"V0", 0, {}, {}, "status", {}, {}, {}},
        NegotiationCase{"MinimumZero", 1, 0, {}, "status", {}, {}, {}},
        NegotiationCase{"V3WithinItsOwnRange", 3, 1, 3, "status", {}, {}, {}},
        NegotiationCase{"V7", 7, {}, {}, "status", {}, {}, {}},
        NegotiationCase{"V1Prepare", 1, {}, {}, "prepareLifecycleMutation", {}, allFlags, {}},
        NegotiationCase{"V1ChangeExpiration", 1, {}, {}, "changeExpiration", {}, allFlags, {}},
        NegotiationCase{"V1UnknownOperation", 1, {}, {}, "frobnicate", {}, {}, {}},
        NegotiationCase{"V1UnknownThatLowersToV1Name", 1, {}, {}, "Status", {}, {}, 1},
        NegotiationCase{"V1ListKeysInOtherCase", 1, {}, {}, "ListKeys", {}, {}, {}},
        NegotiationCase{"V2UnknownOperationPasses", 2, {}, {}, "frobnicate", {}, {}, 2},
        NegotiationCase{
            "EmptyRequiredList", 2, {}, {}, "status", std::vector<std::string>{}, {}, 2},
        NegotiationCase{"ThirtyTwoRequired", 2, {}, {}, "status", names(32, "sign"), {}, 2},
        NegotiationCase{"ThirtyThreeRequired", 2, {}, {}, "status", names(33, "sign"), {}, {}},
        NegotiationCase{"EmptyName", 2, {}, {}, "status", names(1, ""), {}, {}},
        NegotiationCase{
            "SixtyFiveByteName", 2, {}, {}, "status", names(1, std::string(65, 'a')), {}, {}},
        NegotiationCase{"ExpirationGranted",
                        2,
                        {},
                        {},
                        "status",
                        names(1, "lifecycle-change-expiration"),
                        GPGConnectorLifecycleCapabilities{{.canChangeExpiration = true}},
                        2},
        NegotiationCase{"ExpirationNotGranted",
                        2,
                        {},
                        {},
                        "status",
                        names(1, "lifecycle-change-expiration"),
                        {},
                        {}},
        NegotiationCase{"V1RequiresConfirmation",
                        1,
                        {},
                        {},
                        "status",
                        names(1, "lifecycle-confirmation"),
                        {},
                        {}},
        NegotiationCase{"V2RequiresExternalManager",
                        2,
                        {},
                        {},
                        "status",
                        names(1, "private-key-lifecycle-external-manager"),
                        {},
                        {}}),
    [](const testing::TestParamInfo<NegotiationCase>& testInfo) { return testInfo.param.name; });

// A plain TEST can reuse the name, because the table's cases run in a suite called
// Cases/NegotiationTest.
TEST(NegotiationTest, Version1RefusesConfirmationFields) {
    GPGConnectorRequest request;
    request.protocolVersion = 1;
    request.operation = "status";
    request.confirmationOperation = "changeExpiration";
    EXPECT_FALSE(negotiate(request, version1Capabilities()).has_value());
    // Cleared so that the next refusal can come only from the token.
    request.confirmationOperation.reset();
    request.destructiveConfirmationToken = "token";
    EXPECT_FALSE(negotiate(request, version1Capabilities()).has_value());
    request.destructiveConfirmationToken.reset();
    // The same request passes once both fields are gone, which proves that they caused the
    // refusals.
    EXPECT_TRUE(negotiate(request, version1Capabilities()).has_value());
}

TEST(CapabilityTest, OffersFollowTheVersionAndTheFlags) {
    // Lifecycle flags have no effect on a version 1 offer, even with all of them set.
    EXPECT_EQ(offeredCapabilities(1, lifecycleCapabilityNames(allFlags)), version1Capabilities());
    EXPECT_EQ(offeredCapabilities(2, {}), version2BaseCapabilities());
    EXPECT_EQ(version1Capabilities().size(), 10U);
    EXPECT_EQ(version2BaseCapabilities().size(), 10U);

    // The eight flags add eight names to the base of ten, but not one each: canManageUserIDs alone
    // gives two, as shown below.
    const CapabilitySet everything = offeredCapabilities(2, lifecycleCapabilityNames(allFlags));
    EXPECT_EQ(everything.size(), 18U);
    EXPECT_EQ(everything.count("lifecycle-rotate-subkey"), 1U);
    // The flag for the encryption subkey is enough by itself to offer rotation.
    EXPECT_EQ(lifecycleCapabilityNames(
                  GPGConnectorLifecycleCapabilities{{.canRotateEncryptionSubkey = true}}),
              CapabilitySet{"lifecycle-rotate-subkey"});
    EXPECT_EQ(
        lifecycleCapabilityNames(GPGConnectorLifecycleCapabilities{{.canManageUserIDs = true}}),
        (CapabilitySet{"lifecycle-add-user-id", "lifecycle-revoke-user-id"}));
}

TEST(CapabilityTest, OperationNamesMatchExactlyAndOthersLowerTheirCase) {
    EXPECT_EQ(capabilityNameForOperation("listKeys"), "list-keys");
    EXPECT_EQ(capabilityNameForOperation("prepareLifecycleMutation"), "lifecycle-confirmation");
    EXPECT_EQ(capabilityNameForOperation("rotateSubkey"), "lifecycle-rotate-subkey");
    EXPECT_EQ(capabilityNameForOperation("sign"), "sign");
    // The table is searched by exact name first; a name it does not hold is only lowered, with no
    // hyphen put in. So "listKeys" gives list-keys and "ListKeys" gives listkeys.
    EXPECT_EQ(capabilityNameForOperation("ListKeys"), "listkeys");
    EXPECT_EQ(capabilityNameForOperation("ENCRYPT"), "encrypt");
    // Lowering touches ASCII letters only, so the bytes of Ü come back unchanged.
    EXPECT_EQ(capabilityNameForOperation("Ünknown"), "Ünknown");
}

} // namespace
} // namespace ondrik
