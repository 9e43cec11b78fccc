/*
 * Checks how a general request is narrowed to the record of a single operation. everyField fills a
 * request with far more than any one operation needs, and each takenFrom must pick the right
 * fields out of it. Each call gets a fresh request, so what one call takes cannot affect the next.
 */
#include "protocol/GPGConnectorKeyOperationRequests.h"
#include "protocol/GPGConnectorLifecycleRequest.h"

#include <gtest/gtest.h>

namespace ondrik {
namespace {

// Every field after the envelope set, each to a value of its own.
GPGConnectorRequest everyField() {
    GPGConnectorRequest request;
    request.protocolVersion = 2;
    request.operation = "sign";
    request.data = SecureBytes(std::string_view("payload"));
    request.signature = SecureBytes(std::string_view("signature"));
    request.recipientFingerprints = std::vector<std::string>{"R1", "R2"};
    // The signer and the key differ on purpose: a record that read fingerprint in place of
    // signerFingerprint would show F where S is expected.
    request.signerFingerprint = "S";
    request.fingerprint = "F";
    // False is a set value and differs from an absent one.
    request.armor = false;
    request.textMode = true;
    request.signatureKind = "detached";
    request.destructiveConfirmationToken = "T";
    request.confirmationOperation = "addUserID";
    request.revocationReason = 3;
    request.explanation = "E";
    request.expiresAt = ConnectorDate{2.5};
    request.subkeyKind = "K";
    request.lifetime = 0.5;
    request.name = "N";
    request.email = "M";
    request.userID = "U";
    return request;
}

TEST(OperationRequestTest, EachKeyOperationTakesItsOwnFields) {
    auto forSign = everyField();
    const auto sign = GPGConnectorSignRequest::takenFrom(forSign);
    EXPECT_EQ(sign.data->view(), "payload");
    EXPECT_EQ(sign.signerFingerprint, "S");
    EXPECT_EQ(sign.signatureKind, "detached");
    EXPECT_EQ(sign.textMode, true);

    auto forEncrypt = everyField();
    const auto encrypt = GPGConnectorEncryptRequest::takenFrom(forEncrypt);
    EXPECT_EQ(encrypt.data->view(), "payload");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(encrypt.recipientFingerprints, (std::vector<std::string>{"R1", "R2"}));
    EXPECT_EQ(encrypt.signerFingerprint, "S");
    EXPECT_EQ(encrypt.armor, false);

    auto forVerify = everyField();
    const auto verify = GPGConnectorVerifyRequest::takenFrom(forVerify);
    EXPECT_EQ(verify.data->view(), "payload");
    EXPECT_EQ(verify.signatureKind, "detached");
    EXPECT_EQ(verify.signature->view(), "signature");

    auto forKey = everyField();
    EXPECT_EQ(GPGConnectorKeyRequest::takenFrom(forKey).fingerprint, "F");
    auto forPayload = everyField();
    EXPECT_EQ(GPGConnectorPayloadRequest::takenFrom(forPayload).data->view(), "payload");
}

TEST(OperationRequestTest, AChangeTakesItsKeyPayloadAndEveryParameterButNotTheToken) {
    auto request = everyField();
    // Read before the take, so the later comparison is with the parameters of the untouched
    // request.
    const GPGConnectorLifecycleParameters parameters = request.lifecycleParameters();
    // The name is passed apart from the request, whose own operation is "sign" here; the change
    // must carry the name it was given.
    const auto change = GPGConnectorLifecycleRequest::takenFrom("addUserID", request);
    EXPECT_EQ(change.operation, "addUserID");
    EXPECT_EQ(change.fingerprint, "F");
    EXPECT_EQ(change.data->view(), "payload");
    EXPECT_EQ(change.parameters, parameters);
    // Redemption still needs it once the change is taken.
    EXPECT_EQ(request.destructiveConfirmationToken, "T");
}

} // namespace
} // namespace ondrik
