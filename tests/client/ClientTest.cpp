/*
 * Runs a Client against a FakeConnector, which answers from a function the test supplies and
 * returns the requests it received when it is stopped. A typical test binds and publishes the
 * fake, gives it its answers, then builds the client and checks the typed result or the error's
 * code and text. Response frames are built by reply(), which stamps the protocol version and
 * encodes them with the protocol's own encoder. Where a test reads the recorded requests, it
 * replaces the client first and then calls stop().
 */
#include "client/FakeConnector.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "protocol/ProtocolVersions.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <ondrik/gpg-client/Client.h>
#include <string>
#include <thread>
#include <vector>

namespace ondrik {
namespace {

using testing::FakeConnector;
using testing::FakeReply;
using namespace std::chrono_literals;

constexpr const char* signerFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";

// Stamps the version over whatever the caller left in the response. An encoding failure is
// reported with EXPECT, because ASSERT needs a function returning void; the frame then goes out
// empty, so view() is not called on a failed result.
FakeReply reply(GPGConnectorResponse response) {
    response.protocolVersion = ProtocolVersions::maximum;
    const auto encoded = response.encode();
    EXPECT_TRUE(encoded) << encoded.error().message;
    return FakeReply{ReplyKind::response, encoded ? std::string(encoded->view()) : ""};
}

FakeReply statusReply() {
    GPGConnectorResponse response;
    response.ok = true;
    response.connectorVersion = "9.9";
    response.capabilities = std::vector<std::string>{"list-keys", "sign"};
    return reply(std::move(response));
}

// The code travels as its wire name. With an empty gnupgErrorCode the field is left untouched,
// which stands for a failure that GnuPG gave no name for.
FakeReply failureReply(ConnectorErrorCode code, std::string gnupgErrorCode = {}) {
    GPGConnectorResponse response;
    response.error = "It failed.";
    response.errorCode = std::string(ConnectorErrorCodes::nameOf(code));
    if (!gnupgErrorCode.empty()) {
        response.gnupgErrorCode = std::move(gnupgErrorCode);
    }
    return reply(std::move(response));
}

// A request that does not decode gives the empty string, which equals no operation name, so the
// handlers below take their other branch.
std::string operationOf(const std::string& request) {
    const auto decoded = GPGConnectorRequest::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    return decoded ? decoded->operation : "";
}

// The span borrows the text's memory, so the text must outlive the call it is passed to. String
// literals do, and so do the named strings used below.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Client clientOf(const FakeConnector& connector, std::chrono::milliseconds timeout = 10s) {
    return Client(ClientOptions{connector.location(), timeout});
}

// One client object makes both calls, so the second succeeds only if the client connects afresh
// after the failure. The rows fail at different points: in the first the fake accepts the call and
// then breaks the connection, in the second nothing has been bound yet and the client must report
// notRunning.
TEST(ClientTest, ACallAfterAFailedOneConnectsAgainOnceTheConnectorIsBack) {
    const struct {
        const char* name;
        std::function<void(FakeConnector&)> fault;
        ClientErrorCode code;
        // Brings the connector back after the failed call.
        std::function<void(FakeConnector&)> back;
    } cases[] = {
        {"stopped in the middle of a call",
         [](FakeConnector& connector) {
             connector.bindAndPublish();
             connector.serve([](const std::string&) { return FakeReply{{}, "", true}; });
         },
         ClientErrorCode::connectionLost, [](FakeConnector& connector) { connector.stop(); }},
        {"not running yet", [](FakeConnector&) {}, ClientErrorCode::notRunning,
         [](FakeConnector& connector) { connector.bindAndPublish(); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        test.fault(connector);
        Client client = clientOf(connector);
        const auto failed = client.status();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, test.code) << failed.error().message;
        // back() has to run before serve(): the first row must stop the faulty handler before a
        // working one is set, and the second must bind before there is anything to serve on.
        test.back(connector);
        connector.serve([](const std::string&) { return statusReply(); });
        const auto answered = client.status();
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->connectorVersion, "9.9");
        EXPECT_EQ(answered->operations,
                  (std::set{ConnectorOperation::listKeys, ConnectorOperation::sign}));
    }
}

// Each row pins a phrase the message must contain and one it must not, so that a right code with a
// wrong explanation is caught. In the silent row the phrase ruled out is "0 seconds": 300
// milliseconds cut to whole seconds would read like that.
TEST(ClientTest, EachFailureNamesItsTrueCause) {
    // The first row sends 16 << 20 = 16,777,216 bytes to a fake that reads nothing for 2 seconds,
    // so the client is still sending when its 300 ms run out. The last row passes false to the
    // same helper and expects a refusal instead.
    const struct {
        const char* name;
        std::function<void(FakeConnector&)> connector;
        // What the call sends: a payload larger than the socket holds, or nothing.
        std::size_t payload;
        ClientErrorCode code;
        const char* says;
        const char* doesNotSay;
    } cases[] = {
        {"a send that runs out of time",
         [](FakeConnector& connector) { connector.holdWithoutReading(true, 2s); },
         std::size_t{16} << 20U, ClientErrorCode::timedOut,
         "did not answer the call within 300 milliseconds", "closed the connection"},
        {"a connector stopped in the middle of a call",
         [](FakeConnector& connector) {
             connector.serve([](const std::string&) { return FakeReply{{}, "", true}; });
         },
         0, ClientErrorCode::connectionLost, "broke during the call", "signed for it"},
        {"a silent connector",
         [](FakeConnector& connector) {
             connector.serve([](const std::string&) {
                 std::this_thread::sleep_for(1s);
                 return statusReply();
             });
         },
         0, ClientErrorCode::timedOut, "within 300 milliseconds", "0 seconds"},
        {"a program the connector does not serve",
         [](FakeConnector& connector) { connector.holdWithoutReading(false, 0ms); }, 0,
         ClientErrorCode::refused, "answers only programs signed for it", "broke"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        connector.bindAndPublish();
        test.connector(connector);
        Client client = clientOf(connector, 300ms);
        const std::string payload(test.payload, 'x');
        // error() is read without asking first whether the call failed, so a row belongs here only
        // if its call fails. The error is copied out, because the result that held it is gone
        // after this statement.
        const auto failed =
            test.payload == 0 ? client.status().error() : client.decrypt(bytesOf(payload)).error();
        EXPECT_EQ(failed.code, test.code) << failed.message;
        EXPECT_NE(failed.message.find(test.says), std::string::npos) << failed.message;
        EXPECT_EQ(failed.message.find(test.doesNotSay), std::string::npos) << failed.message;
    }
}

// Admission and reply each take most of the limit: a limit per phase would let the call
// succeed.
TEST(ClientTest, OneDeadlineCoversTheWholeCall) {
    FakeConnector connector;
    connector.bindAndPublish();
    // 400 ms before the fake is ready and 400 ms before its reply make 800 ms, over the 600 ms
    // limit, while each wait alone stays under it.
    connector.delayReady(400ms);
    connector.serve([](const std::string&) {
        std::this_thread::sleep_for(400ms);
        return statusReply();
    });
    Client client = clientOf(connector, 600ms);
    const auto started = std::chrono::steady_clock::now();
    const auto failed = client.status();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ClientErrorCode::timedOut) << failed.error().message;
    // A loose bound: it catches a call that reports timedOut but returns long after its limit, and
    // leaves room for a slow machine.
    EXPECT_LT(took, 5s);
}

// The fake answers two kinds of request here: the verification itself and a findKey for the
// signer. The wire state "error" does not tell why a check failed, so the look-up decides:
// keyNotFound gives keyMissing, a key that is found gives notChecked with the signer filled in,
// and gpgUnavailable gives notChecked without a signer.
TEST(ClientTest, KeyMissingAndCouldNotCheckAreToldApart) {
    GPGConnectorKey signer;
    signer.fingerprint = signerFingerprint;
    signer.userIDs = {"Sam <sam@example.org>"};
    const auto found = [&signer] {
        GPGConnectorResponse response;
        response.ok = true;
        response.keys = std::vector<GPGConnectorKey>{signer};
        return reply(std::move(response));
    };
    const struct {
        const char* name = "";
        const char* wireState = "";
        FakeReply lookUp;
        SignatureState state = SignatureState::notChecked;
        bool signerKnown = false;
    } cases[] = {
        {"key missing", "error", failureReply(ConnectorErrorCode::keyNotFound),
         SignatureState::keyMissing, false},
        {"could not check", "error", found(), SignatureState::notChecked, true},
        {"good", "valid", found(), SignatureState::valid, true},
        {"look-up failed otherwise", "error", failureReply(ConnectorErrorCode::gpgUnavailable),
         SignatureState::notChecked, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        connector.bindAndPublish();
        connector.serve([&test](const std::string& request) {
            if (operationOf(request) == "findKey") {
                return test.lookUp;
            }
            GPGConnectorResponse verified;
            verified.ok = true;
            verified.wasSigned = true;
            verified.signatureValid = std::string_view(test.wireState) == "valid";
            verified.signatureState = test.wireState;
            verified.signerKeyID = signerFingerprint;
            verified.signatureDate = ConnectorDate::fromUnixTime(1'700'000'000);
            return reply(std::move(verified));
        });
        Client client = clientOf(connector);
        const auto verified =
            client.verify(bytesOf("text"), SignatureKind::detached, bytesOf("signature"));
        ASSERT_TRUE(verified) << verified.error().message;
        EXPECT_EQ(verified->verdict.state, test.state);
        EXPECT_EQ(verified->verdict.signerKeyID, signerFingerprint);
        EXPECT_EQ(verified->verdict.signatureDate,
                  std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
        ASSERT_EQ(verified->verdict.signer.has_value(), test.signerKnown);
        if (test.signerKnown) {
            EXPECT_EQ(verified->verdict.signer->userIDs, signer.userIDs);
        }
    }
}

// The client's own code and the connector's code are kept apart. A failure sent as a response and
// one sent as an error frame both end as ClientErrorCode::connector, with the connector's code
// beside it. Where no reply comes, the code is protocol and there is no connector code to carry.
TEST(ClientTest, TheConnectorsFailuresKeepTheirCodes) {
    const struct {
        const char* name = "";
        FakeReply answer;
        ClientErrorCode code = ClientErrorCode::protocol;
        std::optional<ConnectorErrorCode> connectorCode;
        const char* gnupgErrorCode = "";
    } cases[] = {
        {"a failure response", failureReply(ConnectorErrorCode::noSecretKey, "GPG_ERR_NO_SECKEY"),
         ClientErrorCode::connector, ConnectorErrorCode::noSecretKey, "GPG_ERR_NO_SECKEY"},
        {"an error frame",
         {ReplyKind::error, std::string(errorObject(Error{"ConnectorError", 4, "Too large.",
                                                          "connector.error.request_too_large"})
                                            .view())},
         ClientErrorCode::connector,
         ConnectorErrorCode::requestTooLarge,
         ""},
        {"no reply", {ReplyKind::none, ""}, ClientErrorCode::protocol, std::nullopt, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeConnector connector;
        connector.bindAndPublish();
        connector.serve([&test](const std::string&) { return test.answer; });
        Client client = clientOf(connector);
        const auto failed = client.sign(bytesOf("text"), signerFingerprint);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, test.code) << failed.error().message;
        EXPECT_EQ(failed.error().connectorErrorCode, test.connectorCode);
        EXPECT_EQ(failed.error().gnupgErrorCode, test.gnupgErrorCode);
    }
}

TEST(ClientTest, PayloadsGoOutAndComeBackAsBytes) {
    // The length is given because a string made from the bare literal would end at the zero byte:
    // 4 letters, the zero, 11 characters and the newline make 17.
    const std::string plaintext("line\0with a zero\n", 17);
    FakeConnector connector;
    connector.bindAndPublish();
    connector.serve([&plaintext](const std::string& request) {
        const auto decoded = GPGConnectorRequest::decode(bytesOf(request));
        GPGConnectorResponse decrypted;
        // ok is true only if the ciphertext arrived intact, so bytes damaged on the way out show
        // up as a failed call.
        decrypted.ok = decoded && decoded->data && decoded->data->view() == "ciphertext";
        decrypted.data = SecureBytes(plaintext);
        decrypted.wasSigned = false;
        return reply(std::move(decrypted));
    });
    Client client = clientOf(connector);
    const auto decrypted = client.decrypt(bytesOf("ciphertext"));
    ASSERT_TRUE(decrypted) << decrypted.error().message;
    EXPECT_EQ(decrypted->plaintext.view(), plaintext);
    EXPECT_EQ(decrypted->verdict.state, SignatureState::notSigned);
}

// The change performed is the one prepared, with the token the connector issued for it.
TEST(ClientTest, AKeyChangeIsPreparedThenPerformedWithItsToken) {
    FakeConnector connector;
    connector.bindAndPublish();
    connector.serve([](const std::string& request) {
        GPGConnectorResponse response;
        response.ok = true;
        if (operationOf(request) == "prepareLifecycleMutation") {
            response.fingerprint = signerFingerprint;
            response.confirmationChallenge = std::string(40, 't');
            response.confirmationExpiresAt = ConnectorDate::fromUnixTime(1'700'000'060);
        } else {
            GPGConnectorKey changed;
            changed.fingerprint = signerFingerprint;
            response.keys = std::vector<GPGConnectorKey>{changed};
        }
        return reply(std::move(response));
    });
    Client client = clientOf(connector);
    KeyChange change;
    change.operation = ConnectorOperation::addUserID;
    change.key = "sam@example.org";
    change.userID = "Sam <sam@example.com>";
    auto prepared = client.prepareKeyChange(change);
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The change went in with an email address and comes back with the fingerprint from the
    // connector's answer, so the second request names one exact key.
    EXPECT_EQ(prepared->change.key, signerFingerprint);
    EXPECT_EQ(prepared->expiresAt, std::chrono::sys_seconds(std::chrono::seconds(1'700'000'060)));
    const auto changed = client.performKeyChange(std::move(*prepared));
    ASSERT_TRUE(changed) << changed.error().message;
    ASSERT_EQ(changed->size(), 1U);
    // Replacing the client ends the one that made the calls before the fake is stopped.
    client = Client(ClientOptions{connector.location()});
    const auto requests = connector.stop();
    ASSERT_EQ(requests.size(), 2U);
    const auto prepareRequest = GPGConnectorRequest::decode(bytesOf(requests[0]));
    const auto changeRequest = GPGConnectorRequest::decode(bytesOf(requests[1]));
    ASSERT_TRUE(prepareRequest && changeRequest);
    EXPECT_EQ(prepareRequest->confirmationOperation, "addUserID");
    EXPECT_EQ(prepareRequest->fingerprint, "sam@example.org");
    EXPECT_EQ(changeRequest->operation, "addUserID");
    EXPECT_EQ(changeRequest->fingerprint, signerFingerprint);
    EXPECT_EQ(changeRequest->userID, "Sam <sam@example.com>");
    EXPECT_EQ(changeRequest->destructiveConfirmationToken, std::string(40, 't'));
}

// A connection carries one call at a time: calls that were not kept apart would mix their
// frames and the fake would answer garbage.
TEST(ClientTest, ThreadsSharingOneClientTakeTurns) {
    // 8 threads with 25 calls each make 200 requests, the number the fake must have recorded at
    // the end.
    constexpr int threads = 8;
    constexpr int calls = 25;
    FakeConnector connector;
    connector.bindAndPublish();
    connector.serve([](const std::string&) { return statusReply(); });
    Client client = clientOf(connector);
    std::vector<std::thread> callers;
    callers.reserve(threads);
    std::atomic<int> failures = 0;
    for (int thread = 0; thread < threads; ++thread) {
        callers.emplace_back([&] {
            for (int call = 0; call < calls; ++call) {
                failures += client.status() ? 0 : 1;
            }
        });
    }
    // The threads hold references to client and failures, so they must be joined before the sum is
    // read or the client replaced.
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failures, 0);
    client = Client(ClientOptions{connector.location()});
    EXPECT_EQ(connector.stop().size(), std::size_t{threads} * calls);
}

} // namespace
} // namespace ondrik
