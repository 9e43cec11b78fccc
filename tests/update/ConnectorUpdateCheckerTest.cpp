/*
 * Runs the update checker against a local HTTPS server and compares what its callback receives
 * with the expected status or error. A test puts replies into routes_, describes the running build
 * with bundle and calls check, which blocks until the outcome arrives. Manifests are signed with
 * the fixture's own key pair and bundle carries its public half, so a signature fails just where a
 * test arranges it. The server's handler and the tests share routes_ under routesMutex_.
 */
#include "update/ConnectorUpdateChecker.h"

#include "platform/CodeSignature.h"
#include "protocol/Base64.h"
#include "support/TestHTTPSServer.h"
#include "update/ConnectorUpdateManifest.h"
#include "update/ConnectorUpdateVerificationError.h"

#include <curl/curl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sodium.h>
#include <string>
#include <thread>

namespace ondrik {
namespace {

using namespace std::chrono_literals;
using testing::TestHTTPSReply;
using testing::TestHTTPSRequest;
using testing::TestHTTPSServer;
using Status = ConnectorUpdateStatus;

// These three must stay in this order: objects at namespace scope are initialised in order of
// definition, and each later one is built from the one before.
const std::string host = std::string(ConnectorUpdateConfiguration::officialDownloadHost());
const std::string manifestHost = "updates." + host;
const std::string manifestURL = "https://" + manifestHost + "/connector.json";

// EXPECT_TRUE records a bad address without leaving the function, so a default UpdateURL is
// returned to let the caller go on.
UpdateURL urlOf(const std::string& text) {
    auto parsed = UpdateURL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UpdateURL{});
}

// Just version and build vary, so a test that needs another protocol range or format changes the
// returned manifest before signing it.
ConnectorUpdateManifest manifestOffering(std::string version, std::string build) {
    ConnectorUpdateManifest manifest;
    manifest.formatVersion = 1;
    manifest.version = std::move(version);
    manifest.build = std::move(build);
    manifest.minimumProtocolVersion = 1;
    manifest.maximumProtocolVersion = 2;
    manifest.downloadURL = urlOf("https://" + host + "/download/gpg-connector/");
    manifest.sha256 = std::string(64, 'A');
    return manifest;
}

TestHTTPSReply ok(std::string body) {
    TestHTTPSReply reply;
    reply.body = std::move(body);
    reply.headers = {{"Content-Type", "text/plain"}};
    return reply;
}

// The location is sent as given, which lets tests use both a path such as "/step" and a full URL.
TestHTTPSReply redirectTo(const std::string& location) {
    TestHTTPSReply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    return reply;
}

class ConnectorUpdateCheckerTest : public ::testing::Test {
protected:
    TeamKeyPair keys_ = TeamKeyPair::generate();
    std::mutex routesMutex_;
    std::map<std::string, TestHTTPSReply> routes_;
    // Declared after the routes and their mutex, because its handler uses both: members are
    // destroyed in reverse order, so the server goes first.
    TestHTTPSServer server_{host,
                            [this](const TestHTTPSRequest& request) { return answer(request); }};

    TestHTTPSReply answer(const TestHTTPSRequest& request) {
        const std::lock_guard lock(routesMutex_);
        const auto route = routes_.find(request.path);
        // The reply is copied while the lock is held, so a later serve cannot change it midway.
        // Paths without a route get a 404.
        return route != routes_.end() ? route->second : TestHTTPSReply{404, {}, "none"};
    }

    void serve(const std::string& path, TestHTTPSReply reply) {
        const std::lock_guard lock(routesMutex_);
        // Assignment replaces an earlier reply for the same path, which the tests that loop over
        // cases rely on.
        routes_[path] = std::move(reply);
    }

    std::string signedBy(const ConnectorUpdateManifest& manifest, const TeamKeyPair& keys) {
        auto json = ConnectorUpdateManifest::signedJSON(manifest, keys.secretKey.span());
        EXPECT_TRUE(json) << json.error().message;
        return json ? *json : std::string();
    }
    std::string signedManifest(const ConnectorUpdateManifest& manifest) {
        return signedBy(manifest, keys_);
    }

    // The same document with its signature made over the lines joined by CR LF.
    std::string signedOverCRLF(const ConnectorUpdateManifest& manifest) {
        const std::string json = signedManifest(manifest);
        std::string text = manifest.signedText().value_or("");
        // After the insertion the line feed sits at at + 1, so the search resumes at at + 2. In
        // "a\nb\nc" the first is found at 1 and moves to 2, and the next search starts at 3 and
        // finds the one at 4. Resuming any earlier would find the same line feed again and never
        // end.
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
            text.insert(at, "\r");
        }
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        // The length output is nullptr because a detached signature has the fixed size
        // crypto_sign_BYTES.
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                             keys_.secretKey.data());
        SecureBytes encoded;
        Base64::appendEncoded(signature, encoded);
        const auto decoded = ConnectorUpdateManifest::decode(json);
        std::string changed = json;
        // Swapping the signature inside the finished text leaves the other bytes as they were, so
        // the line ends under the signature are the sole reason for a refusal.
        changed.replace(changed.find(decoded->signature), decoded->signature.size(),
                        encoded.view());
        return changed;
    }

    BundleInfo bundle(const std::string& version = "1.4", const std::string& build = "36") const {
        SecureBytes key;
        Base64::appendEncoded(keys_.publicKey, key);
        return BundleInfo({{BundleInfo::versionKey, version},
                           {BundleInfo::buildNumberKey, build},
                           {ConnectorUpdateConfiguration::manifestURLKey, manifestURL},
                           {ConnectorUpdateConfiguration::publicKeyKey, std::string(key.view())}});
    }

    UpdateSessionConfiguration session() const {
        UpdateSessionConfiguration settings;
        settings.transferTimeout = 5s;
        // Kept short so that the tests with a stalled server finish quickly, well before the 5 s
        // limit on the whole transfer.
        settings.stallTimeout = 300ms;
        // In curl's form HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT, this sends connections for the
        // manifest host to the local server, while the URL and the name checked in the certificate
        // stay the real ones.
        settings.connectTo = {manifestHost + ":443:127.0.0.1:" + std::to_string(server_.port())};
        settings.certificateAuthorityFile = server_.certificateAuthorityFile();
        return settings;
    }

    Result<Status> check(const BundleInfo& bundle) {
        // The promise is declared before the checker and so outlives it, since the callback writes
        // to it through a reference. The get() below finishes before either is destroyed.
        std::promise<Result<Status>> done;
        ConnectorUpdateChecker checker(session());
        checker.check(bundle,
                      [&done](Result<Status> outcome) { done.set_value(std::move(outcome)); });
        return done.get_future().get();
    }
};

TEST_F(ConnectorUpdateCheckerTest, ABuildWithoutUpdateSettingsOffersTheDownloadPageOffline) {
    const auto checked = check(BundleInfo());
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(*checked,
              (Status{Status::ManualOnly{ConnectorUpdateConfiguration::defaultDownloadURL()}}));
    // The status alone would not show that the network was left alone; the connection count does.
    EXPECT_EQ(server_.connectionCount(), 0);
}

TEST_F(ConnectorUpdateCheckerTest, AVerifiedNewerManifestBehindSameHostRedirectsIsAvailable) {
    serve("/connector.json", redirectTo("/step"));
    serve("/step", redirectTo(manifestURL + "?final"));
    // The query is part of the route's key, so this is a different route from the first
    // "/connector.json" and the redirects do not loop. Version 1.4.0 counts as equal to 1.4, so it
    // is build 37 against 36 that makes the manifest newer.
    serve("/connector.json?final", ok(signedManifest(manifestOffering("1.4.0", "37"))));
    const auto checked = check(bundle("1.4", "36"));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(*checked,
              (Status{Status::Available{
                  "1.4.0", urlOf("https://" + host + "/download/gpg-connector/"), std::nullopt}}));
}

TEST_F(ConnectorUpdateCheckerTest, NothingNewerIsUpToDate) {
    // An older version loses despite its higher build 99, an identical one is not newer, and a
    // trailing ".0" makes no difference.
    for (const auto& [version, build] :
         {std::pair{"1.3.9", "99"}, std::pair{"1.4", "36"}, std::pair{"1.4.0", "36"}}) {
        serve("/connector.json", ok(signedManifest(manifestOffering(version, build))));
        const auto checked = check(bundle("1.4", "36"));
        ASSERT_TRUE(checked) << checked.error().message;
        EXPECT_EQ(*checked, Status{Status::UpToDate{}}) << version << " build " << build;
    }
}

TEST_F(ConnectorUpdateCheckerTest, EveryFailureReachesTheCallerWithItsText) {
    const std::string invalidManifest =
        ConnectorUpdateVerificationError::invalidManifest().description();
    const std::string invalidSignature =
        ConnectorUpdateVerificationError::invalidSignature().description();
    const std::string invalidResponse =
        ConnectorUpdateVerificationError::invalidResponse().description();
    const TeamKeyPair otherKeys = TeamKeyPair::generate();
    // Both altered manifests are properly signed with the fixture's key, so their contents must be
    // what is refused.
    ConnectorUpdateManifest formatTwo = manifestOffering("1.5", "1");
    formatTwo.formatVersion = 2;
    ConnectorUpdateManifest protocolThreeToFour = manifestOffering("1.5", "1");
    protocolThreeToFour.minimumProtocolVersion = 3;
    protocolThreeToFour.maximumProtocolVersion = 4;
    const std::string valid = signedManifest(manifestOffering("1.5", "1"));
    // With a valid body, just the status can be the reason for the failure.
    TestHTTPSReply notFound = ok(valid);
    notFound.status = 404;
    std::string padded = valid;
    // One byte more than 128 KiB (131,072). JSON allows trailing spaces, so the document itself
    // stays valid and its size decides. The subtraction is unsigned and needs a manifest shorter
    // than that.
    padded.append(131'073 - padded.size(), ' ');

    const struct {
        const char* name;
        TestHTTPSReply reply;
        std::string expected;
    } cases[] = {
        {"signed by another key", ok(signedBy(manifestOffering("1.5", "1"), otherKeys)),
         invalidSignature},
        {"signed over CR LF lines", ok(signedOverCRLF(manifestOffering("1.5", "1"))),
         invalidSignature},
        {"format 2", ok(signedManifest(formatTwo)), invalidManifest},
        {"protocol 3 to 4", ok(signedManifest(protocolThreeToFour)), invalidManifest},
        {"status 404 with a valid body", notFound, invalidResponse},
        {"131,073-byte body", ok(padded), invalidResponse},
        {"redirect to another host", redirectTo("https://example.com/connector.json"),
         invalidResponse},
        {"redirect to port 8443", redirectTo("https://" + manifestHost + ":8443/connector.json"),
         invalidResponse},
        {"redirect to a subdomain", redirectTo("https://cdn." + manifestHost + "/connector.json"),
         invalidResponse},
        {"six redirects", redirectTo("/r1"), invalidResponse},
    };
    for (int hop = 1; hop <= 6; ++hop) {
        serve("/r" + std::to_string(hop), redirectTo("/r" + std::to_string(hop + 1)));
    }
    // A valid manifest waits at the end of the chain, so following it all the way would succeed
    // and the test would notice.
    serve("/r7", ok(valid));
    for (const auto& testCase : cases) {
        serve("/connector.json", testCase.reply);
        const auto checked = check(bundle());
        ASSERT_FALSE(checked) << testCase.name;
        EXPECT_EQ(checked.error().message, testCase.expected) << testCase.name;
    }
}

TEST_F(ConnectorUpdateCheckerTest, TheRunningVersionMustBeNumericAndTheSettingsUsable) {
    serve("/connector.json", ok(signedManifest(manifestOffering("1.5", "1"))));
    // The served manifest is good and newer, so the failure comes from the running version, though
    // it is reported with the text for an invalid manifest.
    const auto beta = check(bundle("1.4 beta", "36"));
    ASSERT_FALSE(beta);
    EXPECT_EQ(beta.error().message,
              ConnectorUpdateVerificationError::invalidManifest().description());

    const auto unusable =
        check(BundleInfo({{ConnectorUpdateConfiguration::manifestURLKey, manifestURL}}));
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), ConnectorUpdateVerificationError::configurationInvalid().toError());
}

TEST_F(ConnectorUpdateCheckerTest, AStalledServerEndsTheCheckByTheTransportsTimeLimit) {
    TestHTTPSReply stalled = ok(std::string(1000, ' '));
    stalled.stall = true;
    serve("/connector.json", stalled);
    const auto checked = check(bundle());
    ASSERT_FALSE(checked);
    // The domain and code are curl's own, so the caller can tell a timeout from a manifest that
    // was refused.
    EXPECT_EQ(checked.error().domain, "CURLE");
    EXPECT_EQ(checked.error().code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(ConnectorUpdateCheckerTest, ACheckStillWaitingWhenTheCheckerGoesEndsCancelled) {
    TestHTTPSReply stalled = ok(std::string(1000, ' '));
    stalled.stall = true;
    serve("/connector.json", stalled);
    std::promise<Result<Status>> done;
    {
        ConnectorUpdateChecker checker(session());
        checker.check(bundle(),
                      [&done](Result<Status> outcome) { done.set_value(std::move(outcome)); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The checker may go only once the request has reached the server, or the test would not
        // cover a transfer under way. Polling each 5 ms leaves the 300 ms stall limit little
        // chance to end it first, and the deadline keeps a missing request from hanging the test.
        while (server_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    auto outcome = done.get_future();
    // Leaving the scope destroyed the checker, so the callback must have run by now. Testing with
    // no wait turns a lost callback into a failure instead of an endless get().
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    const auto checked = outcome.get();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().domain, ConnectorUpdateHTTPClient::cancellationDomain);
}

} // namespace
} // namespace ondrik
