/*
 * Holds the table of connector operations to the rest of the protocol. The tests walk the rows and
 * compare them with the name lookups, with the capability lists of ProtocolVersions, with the set
 * of operations that may ask for a passphrase and with the fields chosen operations take. The last
 * test encodes a request with all its fields set and compares the order of the keys with the field
 * list, so the table and the request record must change together.
 */
#include "protocol/ConnectorOperation.h"

#include "protocol/GPGConnectorRequest.h"
#include "protocol/ProtocolVersions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace ondrik {
namespace {

using Kind = ConnectorOperationKind;

// One value per flag, given by position. All are true, so a lifecycle change missing from the
// granted names points to the mapping and not to a flag left off.
const GPGConnectorLifecycleCapabilities allFlags{true, true, true, true, true, true, true, true};

TEST(ConnectorOperationTest, EveryOperationHasOneRowFoundByItsExactName) {
    const auto rows = ConnectorOperations::all();
    ASSERT_EQ(rows.size(), 18U);
    std::set<std::string_view> names;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const ConnectorOperationInfo& row = rows[index];
        SCOPED_TRACE(row.name);
        // An operation's enumerator value is its index in the table, so a row added out of
        // enumerator order fails here, as does an enumerator moved without its row.
        EXPECT_EQ(static_cast<std::size_t>(row.operation), index);
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_EQ(ConnectorOperations::named(row.name), row.operation);
        EXPECT_EQ(ConnectorOperations::nameOf(row.operation), row.name);
        // A required field outside takes would contradict the row itself, so required must be a
        // subset.
        EXPECT_TRUE(row.takes.containsAll(row.required));
    }
    // Names match by exact case: "Status" and "listkeys" differ from real names in case alone and
    // are still unknown.
    EXPECT_EQ(ConnectorOperations::named("Status"), std::nullopt);
    EXPECT_EQ(ConnectorOperations::named("listkeys"), std::nullopt);
    EXPECT_EQ(ConnectorOperations::named(""), std::nullopt);
}

// Version 1 leaves every private-key change to another key manager; version 2 confirms them,
// and offers each change only where GnuPG grants it.
TEST(ConnectorOperationTest, TheCapabilityListsAreTheTablesColumns) {
    const CapabilitySet granted = ProtocolVersions::lifecycleCapabilityNames(allFlags);
    for (const ConnectorOperationInfo& row : ConnectorOperations::all()) {
        SCOPED_TRACE(row.name);
        const std::string capability(row.capability);
        EXPECT_EQ(ProtocolVersions::capabilityNameForOperation(row.name), capability);
        EXPECT_EQ(ProtocolVersions::version1Capabilities().contains(capability),
                  row.protocolVersion == 1);
        // The version 2 base holds the capability of each row that is not a lifecycle change,
        // including those that already exist in version 1. The changes come in only through the
        // granted flags, which the next check covers.
        EXPECT_EQ(ProtocolVersions::version2BaseCapabilities().contains(capability),
                  row.kind != Kind::lifecycleChange);
        EXPECT_EQ(granted.contains(capability), row.kind == Kind::lifecycleChange);
        // The conditional binds more loosely than the two comparisons joined by ||, so status and
        // key operations must have version 1 and the other kinds version 2.
        EXPECT_EQ(row.protocolVersion,
                  row.kind == Kind::status || row.kind == Kind::keyOperation ? 1 : 2);
    }
}

TEST(ConnectorOperationTest, OnlyWorkWithASecretKeyMayAskForAPassphrase) {
    std::set<std::string_view> asking;
    for (const ConnectorOperationInfo& row : ConnectorOperations::all()) {
        if (row.mayAskForPassphrase) {
            asking.insert(row.name);
        }
    }
    // encrypt belongs here because it takes an optional signerFingerprint, and signing needs a
    // secret key. The comparison is between sets, so the order of the names does not matter, but
    // an operation added to either side alone fails.
    const std::set<std::string_view> expected{"sign",
                                              "decrypt",
                                              "encrypt",
                                              "applyRevocationCertificate",
                                              "changeExpiration",
                                              "addUserID",
                                              "revokeUserID",
                                              "changePassphrase",
                                              "generateRevocationCertificate",
                                              "revokeKey",
                                              "rotateSubkey"};
    EXPECT_EQ(asking, expected);
}

TEST(ConnectorOperationTest, EachOperationTakesAndRequiresItsOwnFields) {
    using Field = RequestField;
    struct Case {
        ConnectorOperation operation;
        RequestFields takes;
        RequestFields required;
    };
    // Lifecycle changes share one wide set of accepted fields, so addUserID also takes
    // revocationReason although it has no need of it. What a single change cannot do without is
    // stated in required.
    const RequestFields lifecycle = Field::revocationReason | Field::explanation |
                                    Field::expiresAt | Field::subkeyKind | Field::lifetime |
                                    Field::name | Field::email | Field::userID | Field::data |
                                    Field::fingerprint;
    // Carrying out a change takes the token on top of the shared fields. prepareLifecycleMutation
    // takes confirmationOperation instead and does not accept a token.
    const RequestFields redeemed = lifecycle | Field::destructiveConfirmationToken;
    const RequestFields redeemedKey = Field::destructiveConfirmationToken | Field::fingerprint;
    // A set of one field starts from RequestFields{} so that the | has a set on its left; two
    // enumerators joined by | already make one.
    const std::vector<Case> cases{
        {ConnectorOperation::status, {}, {}},
        {ConnectorOperation::listKeys, {}, {}},
        {ConnectorOperation::findKey, RequestFields{} | Field::fingerprint,
         RequestFields{} | Field::fingerprint},
        {ConnectorOperation::encrypt,
         Field::data | Field::recipientFingerprints | Field::signerFingerprint | Field::armor,
         Field::data | Field::recipientFingerprints},
        {ConnectorOperation::verify, Field::data | Field::signatureKind | Field::signature,
         Field::data | Field::signatureKind},
        {ConnectorOperation::prepareLifecycleMutation, lifecycle | Field::confirmationOperation,
         Field::confirmationOperation | Field::fingerprint},
        {ConnectorOperation::addUserID, redeemed, redeemedKey | Field::name | Field::email},
        {ConnectorOperation::changeExpiration, redeemed, redeemedKey},
    };
    for (const Case& test : cases) {
        const ConnectorOperationInfo& row = ConnectorOperations::of(test.operation);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.takes, test.takes);
        EXPECT_EQ(row.required, test.required);
    }
}

// The field list is the request record's own, in its order, after the envelope.
TEST(ConnectorOperationTest, TheFieldListFollowsTheRequestRecord) {
    // Each optional field needs a value here, because encode leaves out absent ones and the key
    // would then be missing from the comparison. The values themselves are arbitrary.
    GPGConnectorRequest request;
    request.protocolVersion = 2;
    request.minimumProtocolVersion = 1;
    request.maximumProtocolVersion = 2;
    // An empty list is still a present field, so its key is written.
    request.requiredCapabilities = std::vector<std::string>{};
    request.operation = "status";
    request.data = SecureBytes(std::string_view("d"));
    request.signature = SecureBytes(std::string_view("s"));
    request.recipientFingerprints = std::vector<std::string>{};
    request.signerFingerprint = "S";
    request.fingerprint = "F";
    request.armor = true;
    request.textMode = true;
    request.signatureKind = "detached";
    request.destructiveConfirmationToken = "T";
    request.confirmationOperation = "C";
    request.revocationReason = 0;
    request.explanation = "E";
    request.expiresAt = ConnectorDate{};
    request.subkeyKind = "K";
    request.lifetime = 1;
    request.name = "N";
    request.email = "M";
    request.userID = "U";
    const auto encoded = request.encode();
    ASSERT_TRUE(encoded.has_value());

    // ordered_json keeps the members in the order of the text. Plain nlohmann::json sorts them by
    // name, and the order could not be checked.
    const auto json = nlohmann::ordered_json::parse(encoded->view());
    std::vector<std::string> written;
    for (const auto& item : json.items()) {
        written.push_back(item.key());
    }
    // The five envelope keys are not part of fields(), so they are put in front by hand.
    std::vector<std::string> expected{"protocolVersion", "minimumProtocolVersion",
                                      "maximumProtocolVersion", "requiredCapabilities",
                                      "operation"};
    for (const RequestFieldInfo& field : ConnectorOperations::fields()) {
        expected.emplace_back(field.name);
    }
    EXPECT_EQ(written, expected);
}

} // namespace
} // namespace ondrik
