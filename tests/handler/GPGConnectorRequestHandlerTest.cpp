/*
 * Drives the request handler with JSON text and checks its JSON answers, using a fake engine
 * instead of an installed GnuPG. dependencies() puts together the engine, a function that yields
 * the lifecycle flags and the bundle's version data; call() sends one request, waits for the
 * callback and parses the answer. The tests cover status answers for both protocol versions,
 * refused requests, size limits, logging, queueing and refresh. An answer may come after perform
 * has returned, so tests wait on a promise or destroy the handler before they look at results.
 */
#include "handler/GPGConnectorRequestHandler.h"

#include "platform/Log.h"
#include "support/LogCapture.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace ondrik {
namespace {

constexpr const char* mismatchText =
    "Ondrik and the GPG Connector use incompatible protocol versions.";
constexpr const char* unavailableText =
    "GPGME or GnuPG is unavailable. Install GnuPG and GPGME first.";

struct Reply {
    // Failures within the protocol still come as a response with ok false; error is what an
    // oversized request gets, with no response.
    std::optional<SecureBytes> response;
    std::optional<Error> error;

    // Throws if there is no response, so a test that gets an error instead fails here and not on a
    // wrong value later.
    nlohmann::json json() const { return nlohmann::json::parse(response.value().view()); }
};

// Turns the callback into a return value: get() blocks until the callback has stored the reply. A
// handler that never answers would hang the test here.
Reply performAndWait(GPGConnectorRequestHandler& handler, SecureBytes request) {
    std::promise<Reply> replied;
    auto reply = replied.get_future();
    handler.perform(std::move(request),
                    [&replied](std::optional<SecureBytes> response, std::optional<Error> error) {
                        replied.set_value(Reply{std::move(response), std::move(error)});
                    });
    return reply.get();
}

nlohmann::json call(GPGConnectorRequestHandler& handler, std::string_view request) {
    return performAndWait(handler, SecureBytes(request)).json();
}

// gpgVersion keeps its own copy of the text, because the handler calls it after this function has
// returned. With gnupg null, status succeeds but key operations find no GnuPG to work with.
ConnectorEngine workingEngine(std::string gpgVersion = "2.2.40") {
    return ConnectorEngine{
        .isGPGMEAvailable = [] { return true; },
        .gpgmeVersion = [] { return std::optional<std::string>("1.18.0"); },
        .gpgVersion = [gpgVersion] { return std::optional<std::string>(gpgVersion); },
        .refreshEngineStatus = [] {},
        .gnupg = nullptr,
    };
}

const BundleInfo testBundle({{BundleInfo::versionKey, std::string("3.1.4")},
                             {BundleInfo::buildNumberKey, std::string("159")}});

// A handler on a fake engine whose lifecycle service grants these flags.
HandlerDependencies dependencies(ConnectorEngine engine,
                                 std::function<GPGConnectorLifecycleCapabilities()> flags,
                                 BundleInfo bundle = testBundle) {
    HandlerDependencies built;
    built.engine = std::move(engine);
    // Evaluates flags() on each call instead of once here, so a service made later can get other
    // flags; HandlerRefreshTest depends on it.
    built.makeLifecycleService = [flags = std::move(flags)] {
        return std::make_shared<const GPGSystemLifecycleService>(
            nullptr, flags(), [] { return std::chrono::system_clock::now(); });
    };
    built.bundle = std::move(bundle);
    return built;
}

std::function<GPGConnectorLifecycleCapabilities()>
flags(GPGConnectorLifecycleCapabilities capabilities) {
    return [capabilities] { return capabilities; };
}

const GPGConnectorLifecycleCapabilities allFlags{true, true, true, true, true, true, true, true};

using ondrik::testing::LogCapture;

// All flags are granted, yet version 1 must not mention them: it names the external manager
// instead. The whole object is compared, so one extra key fails the test, and the capabilities
// have to come in this order.
TEST(HandlerStatusTest, Version1AnswersWithTheVersion1Offer) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags(allFlags), testBundle));
    const auto response = call(handler, R"({"protocolVersion":1,"operation":"status"})");
    EXPECT_EQ(response, nlohmann::json::parse(R"({
        "protocolVersion":1,"minimumProtocolVersion":1,"maximumProtocolVersion":2,
        "negotiatedProtocolVersion":1,
        "capabilities":["decrypt","encrypt","export-public-key","find-key","import-public-key",
                        "list-keys","private-key-lifecycle-external-manager","sign","status","verify"],
        "connectorVersion":"3.1.4","connectorBuild":"159","ok":true,
        "gpgmeVersion":"1.18.0","gpgVersion":"2.2.40",
        "privateKeyLifecyclePolicy":"external-manager-only"})"));
}

// canChangeExpiration adds one name and canManageUserIDs adds two, for adding and revoking a user
// ID; lifecycle-confirmation comes with them, and the external-manager name of version 1 goes. A
// flag that is not granted, such as canRevokeKey, is still sent, as false.
TEST(HandlerStatusTest, Version2AddsTheGrantedLifecycleNamesAndFlags) {
    const GPGConnectorLifecycleCapabilities granted{
        {.canChangeExpiration = true, .canManageUserIDs = true}};
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags(granted), testBundle));
    const auto response = call(handler, R"({"protocolVersion":2,"operation":"status"})");
    EXPECT_EQ(response["protocolVersion"], 2);
    EXPECT_EQ(response["negotiatedProtocolVersion"], 2);
    EXPECT_EQ(response["capabilities"],
              nlohmann::json::parse(R"(["decrypt","encrypt","export-public-key","find-key",
                  "import-public-key","lifecycle-add-user-id","lifecycle-change-expiration",
                  "lifecycle-confirmation","lifecycle-revoke-user-id","list-keys","sign",
                  "status","verify"])"));
    EXPECT_EQ(response["lifecycleCapabilities"]["canChangeExpiration"], true);
    EXPECT_EQ(response["lifecycleCapabilities"]["canRevokeKey"], false);
    EXPECT_EQ(response["privateKeyLifecyclePolicy"], "connector-confirmed-v2");
}

// The version is missing and the build is the integer 7, not text; both are left out, and status
// still succeeds.
TEST(HandlerStatusTest, ConnectorVersionIsLeftOutWhenTheBundleHasNoTextForIt) {
    const BundleInfo bundle({{BundleInfo::buildNumberKey, std::int64_t{7}}});
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags({}), bundle));
    const auto response = call(handler, R"({"protocolVersion":2,"operation":"status"})");
    EXPECT_TRUE(response["ok"]);
    EXPECT_FALSE(response.contains("connectorVersion"));
    EXPECT_FALSE(response.contains("connectorBuild"));
}

struct FailureCase {
    const char* name;
    const char* request;
    // The version the answer claims to speak: the requested one if it is 1 or 2, and 2 when the
    // request can't be decoded or asks for an unknown version such as 7.
    std::int64_t reportedVersion;
    const char* error; // empty: only check that there is one
    const char* errorCode;
};

constexpr const char* invalidCode = "connector.error.invalid_request";
constexpr const char* mismatchCode = "connector.error.protocol_mismatch";

class HandlerFailureTest : public ::testing::TestWithParam<FailureCase> {};

// All lifecycle flags are granted, so requests such as changeExpiration get past the check for
// unsupported operations and fail at the missing token.
TEST_P(HandlerFailureTest, AnswersWithOnlyTheFailureKeys) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags(allFlags), testBundle));
    const auto response = call(handler, GetParam().request);
    // Exactly the six keys read below, so no capabilities or version data may slip into a failure.
    EXPECT_EQ(response.size(), 6U) << response.dump();
    EXPECT_EQ(response["errorCode"], GetParam().errorCode);
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["protocolVersion"], GetParam().reportedVersion);
    EXPECT_EQ(response["minimumProtocolVersion"], 1);
    EXPECT_EQ(response["maximumProtocolVersion"], 2);
    if (*GetParam().error != '\0') {
        EXPECT_EQ(response["error"], GetParam().error);
    } else {
        EXPECT_FALSE(response["error"].get<std::string>().empty());
    }
}

// The cases also fix which check comes first. A wrongly spelled operation under version 1 is an
// invalid request, while a confirmation field in a version 1 request is a mismatch. addUserID is
// refused for its missing token even though confirmationOperation is present too. Byte 65 in the
// duplicate case is the length of that request, closing brace included. Names may hold just
// letters, digits and underscores, since GoogleTest makes test names of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerFailureTest,
    ::testing::Values(
        FailureCase{"EmptyBytes", "", 2, "", invalidCode},
        FailureCase{"Undecodable", R"({"protocolVersion":"1","operation":"status"})", 2, "",
                    invalidCode},
        FailureCase{"DuplicateOperation",
                    R"({"protocolVersion":2,"operation":"status","operation":"listKeys"})", 2,
                    "GPGConnectorRequest: the data is not valid JSON (duplicate member name "
                    "\"operation\" at byte 65)",
                    invalidCode},
        FailureCase{"NulInFingerprint",
                    R"({"protocolVersion":2,"operation":"findKey","fingerprint":"A\u0000B"})", 2,
                    "GPGConnectorRequest.fingerprint must not contain a NUL character",
                    invalidCode},
        FailureCase{"Version7", R"({"protocolVersion":7,"operation":"status"})", 2, mismatchText,
                    mismatchCode},
        FailureCase{"Version1Mismatch",
                    R"({"protocolVersion":1,"operation":"status","confirmationOperation":"x"})", 1,
                    mismatchText, mismatchCode},
        FailureCase{"Version1OperationFails", R"({"protocolVersion":1,"operation":"Status"})", 1,
                    "Unsupported operation", invalidCode},
        FailureCase{"GrantedLifecycleNeedsToken",
                    R"({"protocolVersion":2,"operation":"changeExpiration"})", 2,
                    "A connector-issued confirmation is required", invalidCode},
        FailureCase{"TokenCheckComesBeforeConfirmationField",
                    R"({"protocolVersion":2,"operation":"addUserID","confirmationOperation":"x"})",
                    2, "A connector-issued confirmation is required", invalidCode},
        FailureCase{"ConfirmationCannotAuthorizeStatus",
                    R"({"protocolVersion":2,"operation":"status","confirmationOperation":"x"})", 2,
                    "A lifecycle confirmation cannot authorize this operation", invalidCode},
        FailureCase{"OperationCaseMatters", R"({"protocolVersion":2,"operation":"STATUS"})", 2,
                    "Unsupported operation", invalidCode},
        FailureCase{"UnknownOperation", R"({"protocolVersion":2,"operation":"frobnicate"})", 2,
                    "Unsupported operation", invalidCode}),
    [](const ::testing::TestParamInfo<FailureCase>& testInfo) { return testInfo.param.name; });

// The same request as in GrantedLifecycleNeedsToken, but without the flag: the operation is
// treated like an unknown one.
TEST(HandlerDispatchTest, UngrantedLifecycleOperationsAreUnsupported) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags({}), testBundle));
    EXPECT_EQ(call(handler, R"({"protocolVersion":2,"operation":"changeExpiration"})")["error"],
              "Unsupported operation");
}

TEST(HandlerStatusTest, StatusFailsWithoutGPGMEOrWithoutAGnuPGVersion) {
    GPGConnectorRequestHandler missing(
        dependencies(ConnectorEngine::unavailable(), flags({}), testBundle));
    const auto response = call(missing, R"({"protocolVersion":1,"operation":"status"})");
    EXPECT_EQ(response["error"], unavailableText);
    EXPECT_EQ(response["errorCode"], "connector.error.gpg_unavailable");
    EXPECT_EQ(response["protocolVersion"], 1);
    EXPECT_FALSE(response.contains("capabilities"));

    // GPGME works here, but an empty version text counts as no GnuPG.
    GPGConnectorRequestHandler noGnuPG(dependencies(workingEngine(""), flags({}), testBundle));
    EXPECT_EQ(call(noGnuPG, R"({"protocolVersion":2,"operation":"status"})")["error"],
              unavailableText);
}

// The requests carry only the operation, so this also shows that missing GnuPG is reported ahead
// of missing fields such as data or a fingerprint.
TEST(HandlerStatusTest, WithoutABridgeEveryKeyOperationFailsAsWithoutGnuPG) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags({}), testBundle));
    for (const char* operation : {"listKeys", "findKey", "importPublicKey", "exportPublicKey",
                                  "encrypt", "decrypt", "sign", "verify"}) {
        const std::string request =
            std::string(R"({"protocolVersion":2,"operation":")") + operation + "\"}";
        EXPECT_EQ(call(handler, request)["error"], unavailableText) << operation;
    }
}

TEST(HandlerLimitTest, RequestOfExactlyTheLimitIsHandledAndOneByteMoreIsRefusedAtOnce) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags({}), testBundle));
    std::string request = R"({"protocolVersion":2,"operation":"status","padding":")";
    // Leaves 2 bytes for the closing quote and brace. The opening is 53 bytes long, so a limit of
    // 100 would take 45 x to reach 98, and the end would make it 100.
    request.append(ConnectorLimits::requestBytes - request.size() - 2, 'x');
    request += "\"}";
    ASSERT_EQ(request.size(), ConnectorLimits::requestBytes);
    EXPECT_EQ(call(handler, request)["ok"], true);

    // Goes before the closing quote, so the JSON stays valid and only the length is wrong.
    request.insert(request.size() - 2, "x");
    LogCapture log;
    // The refusal comes from within perform itself, so no waiting is needed; it is an Error
    // without JSON and writes no log line.
    bool answeredBeforeReturn = false;
    Reply refused;
    handler.perform(SecureBytes(request),
                    [&](std::optional<SecureBytes> response, std::optional<Error> error) {
                        answeredBeforeReturn = true;
                        refused = Reply{std::move(response), std::move(error)};
                    });
    EXPECT_TRUE(answeredBeforeReturn);
    EXPECT_FALSE(refused.response.has_value());
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->message, "The connector request exceeds the size limit.");
    EXPECT_TRUE(log.lines().empty());
}

TEST(HandlerLimitTest, ResponseOfExactlyTheLimitPassesAndOneByteMoreFails) {
    // The version text appears in the status answer, so its length sets the answer's size. A v
    // needs no JSON escape, so each one adds one byte.
    const auto responseSizeWith = [](std::size_t versionLength) {
        GPGConnectorRequestHandler handler(
            dependencies(workingEngine(std::string(versionLength, 'v')), flags({})));
        return performAndWait(handler, SecureBytes(std::string_view(
                                           R"({"protocolVersion":2,"operation":"status"})")));
    };
    const std::size_t baseSize = responseSizeWith(1).response->size();
    // baseSize already holds one v, hence the + 1. If the answer with one v were 400 bytes and the
    // limit 1000, 601 of them would make 399 + 601 = 1000.
    const std::size_t fittingLength = ConnectorLimits::responseBytes - baseSize + 1;

    const Reply fitting = responseSizeWith(fittingLength);
    EXPECT_EQ(fitting.response->size(), ConnectorLimits::responseBytes);
    EXPECT_EQ(fitting.json()["ok"], true);

    // The oversized answer is replaced by a small failure answer, still as JSON; unlike an
    // oversized request it does not come as an Error.
    const auto tooLarge = responseSizeWith(fittingLength + 1).json();
    EXPECT_EQ(tooLarge["ok"], false);
    EXPECT_EQ(tooLarge["error"], "The connector response exceeds the size limit.");
}

// A success leaves the log empty. A failure adds one line in which the error text is masked, and
// the operation name sent by the client does not appear.
TEST(HandlerFailureLogTest, AFailureIsLoggedOnceWithItsTextKeptPrivate) {
    GPGConnectorRequestHandler handler(dependencies(workingEngine(), flags({}), testBundle));
    LogCapture log;
    call(handler, R"({"protocolVersion":2,"operation":"status"})");
    EXPECT_TRUE(log.lines().empty());
    call(handler, R"({"protocolVersion":2,"operation":"secret-name"})");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"operations: Connector operation failed: <private>"});
}

TEST(HandlerQueueTest, CallsFromManyThreadsRunOneAtATimeAndEachIsAnsweredOnce) {
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    ConnectorEngine engine = workingEngine();
    engine.gpgVersion = [&] {
        // fetch_add returns the count before the increase, so anything but 0 means another call is
        // inside. The 2 ms pause keeps a call inside long enough for an overlap to show.
        if (running.fetch_add(1) != 0) {
            overlapped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        running.fetch_sub(1);
        return std::optional<std::string>("2.2.40");
    };
    constexpr int threadCount = 8;
    constexpr int callsPerThread = 10;
    // Declared outside the block, as callbacks write to them until the handler has been destroyed.
    // The threads are joined before that, since they call perform on it.
    std::atomic<int> replies = 0;
    std::atomic<int> successes = 0;
    {
        GPGConnectorRequestHandler handler(dependencies(engine, flags({}), testBundle));
        std::vector<std::thread> callers;
        for (int thread = 0; thread < threadCount; ++thread) {
            callers.emplace_back([&] {
                for (int index = 0; index < callsPerThread; ++index) {
                    handler.perform(
                        SecureBytes(
                            std::string_view(R"({"protocolVersion":2,"operation":"status"})")),
                        [&](std::optional<SecureBytes> response, std::optional<Error>) {
                            ++replies;
                            if (response && nlohmann::json::parse(response->view())["ok"] == true) {
                                ++successes;
                            }
                        });
                }
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
    } // destroying the handler finishes every queued call
    EXPECT_FALSE(overlapped);
    // 8 threads with 10 calls each give 80 replies; a lost answer lowers the count and a double
    // one raises it.
    EXPECT_EQ(replies, threadCount * callsPerThread);
    EXPECT_EQ(successes, threadCount * callsPerThread);
}

TEST(HandlerRefreshTest, RefreshRedetectsEnginesAndRenewsTheLifecycleFlags) {
    int refreshes = 0;
    ConnectorEngine engine = workingEngine();
    engine.refreshEngineStatus = [&] { ++refreshes; };
    GPGConnectorLifecycleCapabilities current{};
    // The lambda reads current anew each time a service is made, so the flag set below reaches the
    // handler with the refresh.
    GPGConnectorRequestHandler handler(dependencies(engine, [&] { return current; }));
    const char* needsToken = R"({"protocolVersion":2,"operation":"changeExpiration"})";
    EXPECT_EQ(call(handler, needsToken)["error"], "Unsupported operation");

    current.canChangeExpiration = true;
    std::promise<GPGConnectorRuntimeStatus> refreshed;
    handler.refreshRuntimeStatus(
        [&](GPGConnectorRuntimeStatus status) { refreshed.set_value(std::move(status)); });
    EXPECT_EQ(refreshed.get_future().get(),
              (GPGConnectorRuntimeStatus{true, std::string("1.18.0"), std::string("2.2.40")}));
    EXPECT_EQ(refreshes, 1);
    // The request that was unsupported before now gets one check further and fails at the missing
    // token.
    EXPECT_EQ(call(handler, needsToken)["error"], "A connector-issued confirmation is required");
}

} // namespace
} // namespace ondrik
