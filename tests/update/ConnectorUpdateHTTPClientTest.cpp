/*
 * Runs the HTTP client against a local HTTPS server and checks size limits, redirects, timeouts,
 * errors and cancellation. A test sets the route and starts a load, and the client hands its
 * outcome to a Deliveries object that waits and counts. The recurring rule is that one load gives
 * exactly one outcome, whether it finishes, fails, is cancelled or loses its client. Deliveries
 * therefore has to outlive the client, and the count is final once the client is gone. The
 * server's record of requests shows which hops really went out.
 */
#include "update/ConnectorUpdateHTTPClient.h"

#include "support/TestHTTPSServer.h"
#include "update/ConnectorUpdateTransportError.h"

#include <condition_variable>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondrik {
namespace {

using namespace std::chrono_literals;
using testing::TestHTTPSReply;
using testing::TestHTTPSRequest;
using testing::TestHTTPSServer;
using Response = ConnectorUpdateHTTPResponse;
using TransportError = ConnectorUpdateTransportError;

// 128 * 1024 bytes. It is the default limit of fetch(), and the boundary cases use bodies of
// exactly this size and of one byte more.
constexpr std::int64_t manifestLimit = 131072;

UpdateURL urlOf(const std::string& text) {
    auto parsed = UpdateURL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(UpdateURL{});
}

// An empty location leaves the Location header out altogether, so the same helper serves plain
// answers and redirects.
TestHTTPSReply reply(int status, std::string body, std::string location = {}) {
    TestHTTPSReply reply;
    reply.status = status;
    reply.body = std::move(body);
    if (!location.empty()) {
        reply.headers = {{"Location", std::move(location)}};
    }
    return reply;
}

// Head and half of a 1000-byte body, then silence.
TestHTTPSReply stalling(std::string body = std::string(1000, 'm')) {
    TestHTTPSReply reply;
    reply.body = std::move(body);
    reply.stall = true;
    return reply;
}

// Fills the fields by hand instead of parsing, which yields an https URL whose host stays empty.
// The same-origin test needs such values to compare missing hosts.
UpdateURL withoutHost(std::string text) {
    UpdateURL url;
    url.text = std::move(text);
    url.scheme = "https";
    return url;
}

// Collects every outcome a client delivers, from whatever thread.
class Deliveries {
public:
    // The callback keeps a bare pointer to this object. It must stay alive until the client can no
    // longer deliver, which is why the tests declare it before the client or outside the client's
    // scope.
    ConnectorUpdateHTTPClient::Completion completion() {
        return [this](Result<Response> outcome) {
            const std::lock_guard guard(lock_);
            outcomes_.push_back(std::move(outcome));
            // Notifying while the lock is held means that first() cannot return, and its caller
            // cannot destroy this object, before notify_all has finished.
            changed_.notify_all();
        };
    }

    // Waits up to 10 s for the first outcome. On a timeout it records a failure and returns a
    // made-up error, so the caller gets a result instead of hanging. The outcome is copied and
    // stays in the list, so repeated calls give the same answer and do not change count().
    Result<Response> first() {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, 10s, [this] { return !outcomes_.empty(); })) {
            ADD_FAILURE() << "no outcome delivered";
            return fail(Error{"test", 0, "no outcome"});
        }
        return outcomes_.front();
    }

    std::size_t count() {
        const std::lock_guard guard(lock_);
        return outcomes_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Result<Response>> outcomes_;
};

// Gives each test its own server and a replaceable route. The route is declared before the server
// because the server's handler calls it: members are destroyed in reverse order, so the route
// still exists while the server shuts down.
class ConnectorUpdateHTTPClientTest : public ::testing::Test {
protected:
    // Set before a load starts; read on the server's threads.
    std::function<TestHTTPSReply(const TestHTTPSRequest&)> route = [](const TestHTTPSRequest&) {
        return TestHTTPSReply{};
    };
    TestHTTPSServer server{"brisolve.com",
                           [this](const TestHTTPSRequest& request) { return route(request); }};

    // Entries in connectTo have curl's form host:port:target host:target port, so public names
    // lead to the local server without DNS. All three origins end at the same server, which means
    // that a redirect followed by mistake would arrive there and be counted. The certificate
    // authority file lets the server's certificate pass verification.
    UpdateSessionConfiguration configuration() const {
        const std::string target = ":127.0.0.1:" + std::to_string(server.port());
        UpdateSessionConfiguration settings;
        settings.transferTimeout = 10s;
        settings.stallTimeout = 5s;
        settings.connectTo = {"brisolve.com:443" + target, "updates.brisolve.com:443" + target,
                              "brisolve.com:8443" + target};
        settings.certificateAuthorityFile = server.certificateAuthorityFile();
        return settings;
    }

    Result<Response> fetch(const std::string& url, std::int64_t maximumBytes = manifestLimit,
                           std::int64_t maximumRedirects = 5) {
        return fetchWith(configuration(), UpdateRequest{urlOf(url), {}}, maximumBytes,
                         maximumRedirects);
    }

    // Runs one load to its end and returns the outcome. The count is checked after the inner scope
    // has destroyed the client, so a second outcome delivered late, even by the destructor, would
    // be noticed.
    static Result<Response> fetchWith(UpdateSessionConfiguration settings, UpdateRequest request,
                                      std::int64_t maximumBytes, std::int64_t maximumRedirects) {
        Deliveries deliveries;
        {
            ConnectorUpdateHTTPClient client(std::move(settings), maximumBytes, maximumRedirects);
            client.load(std::move(request), deliveries.completion());
            // Waiting here keeps the client alive until the load has ended. Without it the
            // destructor would cancel the load and the test would see a cancellation.
            static_cast<void>(deliveries.first());
        }
        EXPECT_EQ(deliveries.count(), 1u);
        return deliveries.first();
    }

    // Polls until the server has seen enough requests or 10 s have passed, then demands the exact
    // number, so a surplus request fails as well. The assertion leaves just this helper; the
    // calling test carries on.
    void waitForRequests(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (server.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(server.requests().size(), count);
    }
};

void expectError(const Result<Response>& outcome, const Error& expected) {
    // The text after the assertion is evaluated when it fails, that is when there is a value, so
    // reading statusCode is valid there. A failure returns from this helper and not from the test.
    ASSERT_FALSE(outcome.has_value()) << "status " << outcome->statusCode;
    EXPECT_EQ(outcome.error(), expected);
}

void expectBody(const Result<Response>& outcome, const std::string& body) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error().domain << " " << outcome.error().message;
    // Comparing sizes first gives a readable failure. The contents are compared inside
    // EXPECT_TRUE, which does not print the two bodies, and these can exceed 128 KiB.
    EXPECT_EQ(outcome->data.size(), body.size());
    EXPECT_TRUE(outcome->data == body);
}

// The outcome is counted right after load() without waiting, so the refusal must be delivered
// before load() returns. A limit of 0 is not part of this: it is valid and covered by the body and
// redirect tests.
TEST_F(ConnectorUpdateHTTPClientTest, NegativeLimitsFailAtOnceWithoutNetwork) {
    const std::pair<std::int64_t, std::int64_t> limits[] = {{-1, 5}, {manifestLimit, -1}};
    for (const auto& [maximumBytes, maximumRedirects] : limits) {
        Deliveries deliveries;
        ConnectorUpdateHTTPClient client(configuration(), maximumBytes, maximumRedirects);
        client.load(UpdateRequest{urlOf("https://brisolve.com/m.json"), {}},
                    deliveries.completion());
        ASSERT_EQ(deliveries.count(), 1u);
        expectError(deliveries.first(), TransportError::invalidSizeLimit().toError());
    }
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(ConnectorUpdateHTTPClientTest, TheBodyLimitHoldsForAnnouncedAndUnknownLengths) {
    const std::string full(manifestLimit, 'm');
    const std::string over(manifestLimit + 1, 'm');
    // The limit is inclusive: 131072 bytes pass and 131073 fail, and a limit of 0 still admits an
    // empty body. Rows without an announced length have to be stopped by counting what arrives,
    // since no header gives the size beforehand.
    const struct {
        const char* name;
        std::string body;
        std::int64_t maximumBytes;
        bool announceLength;
        bool accepted;
    } cases[] = {
        {"empty body, limit 0", "", 0, true, true},
        {"empty close-delimited body, limit 0", "", 0, false, true},
        {"one byte, limit 0", "x", 0, true, false},
        {"one unannounced byte, limit 0", "x", 0, false, false},
        {"exactly the limit, announced", full, manifestLimit, true, true},
        {"exactly the limit, unannounced", full, manifestLimit, false, true},
        {"one byte over, unannounced", over, manifestLimit, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The route refers to the loop's testCase. That holds because fetch() has finished before
        // the next round replaces the route.
        route = [&testCase](const TestHTTPSRequest&) {
            TestHTTPSReply answer = reply(200, testCase.body);
            answer.announceLength = testCase.announceLength;
            return answer;
        };
        const auto outcome = fetch("https://brisolve.com/m.json", testCase.maximumBytes);
        if (testCase.accepted) {
            expectBody(outcome, testCase.body);
        } else {
            expectError(outcome, TransportError::responseTooLarge(testCase.maximumBytes).toError());
        }
    }
}

TEST_F(ConnectorUpdateHTTPClientTest, AnAnnouncedLengthOverTheLimitIsRefusedAtTheHead) {
    // The server sends only the head and half the body, then holds the connection: only the
    // announced length can end this transfer early with responseTooLarge.
    route = [](const TestHTTPSRequest&) { return stalling(std::string(manifestLimit + 1, 'm')); };
    const auto started = std::chrono::steady_clock::now();
    expectError(fetch("https://brisolve.com/m.json"),
                TransportError::responseTooLarge(manifestLimit).toError());
    // 3 s lies below the 5 s stall limit and the 10 s transfer limit of configuration(), so a pass
    // cannot come from waiting for a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(ConnectorUpdateHTTPClientTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
    // An explicit port 443 equals the implied one and host case is ignored, yet the final URL
    // keeps the spelling of the Location header. A subdomain, another port, plain http and
    // credentials all leave the origin. The unclosed bracket in the last row makes a target that
    // cannot be parsed, and it is rejected in the same way.
    const struct {
        int status = 0;
        const char* location = nullptr;
        std::optional<std::string> finalURL; // nothing: redirectRejected
    } cases[] = {
        {302, "/final", "https://brisolve.com/final"},
        {301, "https://brisolve.com:443/final", "https://brisolve.com:443/final"},
        {308, "https://BRISOLVE.com/final", "https://BRISOLVE.com/final"},
        {303, "https://updates.brisolve.com/final", std::nullopt},
        {307, "https://brisolve.com:8443/final", std::nullopt},
        {302, "https://user@brisolve.com/final", std::nullopt},
        {302, "https://:secret@brisolve.com/final", std::nullopt},
        {302, "http://brisolve.com/final", std::nullopt},
        {302, "https://[::1/final", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.location);
        route = [&testCase](const TestHTTPSRequest& request) {
            if (request.path == "/start") {
                return reply(testCase.status, "moved", testCase.location);
            }
            return reply(200, "final");
        };
        const auto before = server.requests().size();
        const auto outcome = fetch("https://brisolve.com/start");
        // The server's record grows over all rows, so the difference counts this row alone. Two
        // requests mean start and target; one means the redirect was refused before the target was
        // contacted.
        const auto hops = server.requests().size() - before;
        if (testCase.finalURL) {
            expectBody(outcome, "final");
            EXPECT_EQ(outcome->url.text, *testCase.finalURL);
            EXPECT_EQ(hops, 2u);
        } else {
            expectError(outcome, TransportError::redirectRejected().toError());
            EXPECT_EQ(hops, 1u);
        }
    }
}

TEST_F(ConnectorUpdateHTTPClientTest, RedirectCountIsLimitedAndEveryHopAsksForJSON) {
    // The limit counts redirects, not requests. With a limit of 5 and six redirects, hops 0 to 5
    // are requested and answered with 302, and the sixth redirect fails before /hop/6 is sent.
    // With a limit of 0, a direct answer still passes.
    const struct {
        std::int64_t maximumRedirects;
        int redirects;
        bool accepted;
    } cases[] = {{5, 5, true}, {5, 6, false}, {0, 0, true}, {0, 1, false}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.redirects);
        route = [&testCase](const TestHTTPSRequest& request) {
            // Takes the number after "/hop/", so "/hop/3" gives 3. A path without a number there
            // would make stoi throw in the handler.
            const int hop = std::stoi(request.path.substr(std::string("/hop/").size()));
            if (hop < testCase.redirects) {
                return reply(302, {}, "/hop/" + std::to_string(hop + 1));
            }
            return reply(200, "done");
        };
        const auto before = server.requests().size();
        // The lower-case "accept" is a trap for a case-sensitive replacement. The checks below
        // want exactly one Accept value, application/json, at each hop, while X-Probe has to pass
        // through unchanged.
        const UpdateRequest request{urlOf("https://brisolve.com/hop/0"),
                                    {{"accept", "text/html"}, {"X-Probe", "kept"}}};
        const auto outcome =
            fetchWith(configuration(), request, manifestLimit, testCase.maximumRedirects);
        const auto seen = server.requests();
        const std::vector hops(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
        if (testCase.accepted) {
            expectBody(outcome, "done");
            // Five accepted redirects make six requests, because the first one is not a redirect.
            EXPECT_EQ(hops.size(), static_cast<std::size_t>(testCase.redirects + 1));
        } else {
            expectError(outcome, TransportError::tooManyRedirects().toError());
            EXPECT_EQ(hops.size(), static_cast<std::size_t>(testCase.maximumRedirects + 1));
        }
        for (const auto& hop : hops) {
            EXPECT_EQ(hop.method, "GET");
            EXPECT_EQ(hop.host, "brisolve.com");
            EXPECT_EQ(hop.headerValues("Accept"), std::vector<std::string>{"application/json"});
            EXPECT_EQ(hop.headerValues("X-Probe"), std::vector<std::string>{"kept"});
        }
    }
}

// Error statuses still count as a delivered response, so judging them is left to the caller. A
// Location header alone must not cause a redirect either: even with status 300 the final URL stays
// the requested one.
TEST_F(ConnectorUpdateHTTPClientTest, StatusCodesAreNotJudged) {
    for (const int status : {404, 500, 300}) {
        route = [status](const TestHTTPSRequest&) {
            return reply(status, "not here", "/elsewhere");
        };
        const auto outcome = fetch("https://brisolve.com/m.json");
        expectBody(outcome, "not here");
        EXPECT_EQ(outcome->statusCode, status);
        EXPECT_EQ(outcome->url.text, "https://brisolve.com/m.json");
    }
}

TEST_F(ConnectorUpdateHTTPClientTest, TransportErrorsPassThroughUnchanged) {
    auto settings = configuration();
    // Without the test authority the server's certificate cannot be verified. curl's own domain
    // and code have to reach the caller instead of being mapped to a
    // ConnectorUpdateTransportError.
    settings.certificateAuthorityFile.clear();
    const auto untrusted = fetchWith(
        settings, UpdateRequest{urlOf("https://brisolve.com/m.json"), {}}, manifestLimit, 5);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().domain, "CURLE");
    EXPECT_EQ(untrusted.error().code, CURLE_PEER_FAILED_VERIFICATION);

    const auto plain = fetch("http://brisolve.com/m.json");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().domain, "CURLE");
    EXPECT_EQ(plain.error().code, CURLE_UNSUPPORTED_PROTOCOL);
    // The one connection belongs to the first load, which reaches the server before the
    // certificate check fails. The plain http load is refused before it connects.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(ConnectorUpdateHTTPClientTest, SilenceAndSlowTransfersEndByTheirLimits) {
    route = [](const TestHTTPSRequest&) { return stalling(); };
    // Each row shortens one of the three limits and leaves the others at 10 s or more, so the
    // timeout can be put down to the limit in the row's name.
    const struct {
        const char* name;
        std::chrono::milliseconds stall;
        std::chrono::milliseconds transfer;
        std::chrono::milliseconds request;
    } cases[] = {
        {"stall limit", 300ms, 10s, 60s},
        {"whole-transfer limit", 10s, 400ms, 60s},
        {"the request's own limit", 10s, 10s, 400ms},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto settings = configuration();
        settings.stallTimeout = testCase.stall;
        settings.transferTimeout = testCase.transfer;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = fetchWith(
            settings, UpdateRequest{urlOf("https://brisolve.com/m.json"), {}, testCase.request},
            manifestLimit, 5);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().domain, "CURLE");
        EXPECT_EQ(outcome.error().code, CURLE_OPERATION_TIMEDOUT);
        // 300 ms is the shortest limit in the table, so an earlier end would not be a timeout. The
        // upper bound of 3 s stays well below the 10 s of the limits not under test.
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 3s);
    }
}

TEST_F(ConnectorUpdateHTTPClientTest, CancellingARunningLoadDeliversTheCancellationOnce) {
    route = [](const TestHTTPSRequest&) { return stalling(); };
    Deliveries deliveries;
    {
        ConnectorUpdateHTTPClient client(configuration(), manifestLimit, 5);
        client.load(UpdateRequest{urlOf("https://brisolve.com/m.json"), {}},
                    deliveries.completion());
        // Waiting for the request makes sure the load is really under way; otherwise the
        // cancellation could hit a load that has not reached the server.
        waitForRequests(1);
        // Cancels from a second thread, so cancel() must work away from the thread that called
        // load(). The later cancel() comes after the outcome and must not add another.
        std::thread([&client] { client.cancel(); }).join();
        const auto outcome = deliveries.first();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().domain, ConnectorUpdateHTTPClient::cancellationDomain);
        client.cancel();
    }
    EXPECT_EQ(deliveries.count(), 1u);
}

TEST_F(ConnectorUpdateHTTPClientTest, ACancelRacingTheCompletionLeavesOneOutcome) {
    route = [](const TestHTTPSRequest&) { return reply(200, "quick"); };
    // The pause grows from 0 to 19 ms, which moves the cancellation from before the answer towards
    // after it. Which side wins is left open: both outcomes are valid, but there may be just one,
    // counted after the client is gone.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Deliveries deliveries;
        {
            ConnectorUpdateHTTPClient client(configuration(), manifestLimit, 5);
            client.load(UpdateRequest{urlOf("https://brisolve.com/m.json"), {}},
                        deliveries.completion());
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
            std::thread([&client] { client.cancel(); }).join();
            const auto outcome = deliveries.first();
            if (outcome.has_value()) {
                EXPECT_EQ(outcome->data, "quick");
            } else {
                EXPECT_EQ(outcome.error().domain, ConnectorUpdateHTTPClient::cancellationDomain);
            }
        }
        EXPECT_EQ(deliveries.count(), 1u);
    }
}

TEST_F(ConnectorUpdateHTTPClientTest, DestroyingTheClientCancelsItsLoad) {
    route = [](const TestHTTPSRequest&) { return stalling(); };
    Deliveries deliveries;
    {
        ConnectorUpdateHTTPClient client(configuration(), manifestLimit, 5);
        client.load(UpdateRequest{urlOf("https://brisolve.com/m.json"), {}},
                    deliveries.completion());
        waitForRequests(1);
    }
    // There is no waiting between the end of the scope and this check, so the destructor must have
    // delivered the cancellation before it returned.
    ASSERT_EQ(deliveries.count(), 1u);
    EXPECT_EQ(deliveries.first().error().domain, ConnectorUpdateHTTPClient::cancellationDomain);
}

TEST_F(ConnectorUpdateHTTPClientTest, ALoadAfterCancelDeliversTheCancellationWithoutNetwork) {
    Deliveries deliveries;
    ConnectorUpdateHTTPClient client(configuration(), manifestLimit, 5);
    // Cancellation sticks to the client: a load started afterwards is answered at once, before
    // load() returns, and opens no connection. A cancelled client cannot be used again.
    client.cancel();
    client.load(UpdateRequest{urlOf("https://brisolve.com/m.json"), {}}, deliveries.completion());
    ASSERT_EQ(deliveries.count(), 1u);
    const auto outcome = deliveries.first();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().domain, ConnectorUpdateHTTPClient::cancellationDomain);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(ConnectorUpdateHTTPClientOriginTest, SameOriginNeedsHttpsHostPortAndNoCredentials) {
    // Identical URLs are not enough: two equal http URLs, or two with the same user, still do not
    // count as one origin. Port 8443 is fine as long as both sides use it.
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://brisolve.com/a", "https://brisolve.com/b?x=1", true},
        {"https://brisolve.com/a", "https://brisolve.com:443/b", true},
        {"HTTPS://Brisolve.COM/a", "https://brisolve.com/a", true},
        {"https://brisolve.com:8443/a", "https://brisolve.com:8443/b", true},
        {"https://brisolve.com/a", "https://brisolve.com:8443/a", false},
        {"https://brisolve.com/a", "https://updates.brisolve.com/a", false},
        {"https://brisolve.com/a", "http://brisolve.com/a", false},
        {"http://brisolve.com/a", "http://brisolve.com/a", false},
        {"https://user@brisolve.com/a", "https://user@brisolve.com/a", false},
        {"https://brisolve.com/a", "https://:secret@brisolve.com/a", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.a) + " " + testCase.b);
        const UpdateURL a = urlOf(testCase.a);
        const UpdateURL b = urlOf(testCase.b);
        EXPECT_EQ(ConnectorUpdateHTTPClient::isSameOrigin(a, b), testCase.same);
        // Swapping the arguments must not change the answer, which catches a check made on one
        // side only, such as looking for credentials in the second URL alone.
        EXPECT_EQ(ConnectorUpdateHTTPClient::isSameOrigin(b, a), testCase.same);
    }
    // Two https URLs without a host count as the same origin, but a missing host does not match a
    // real one.
    EXPECT_TRUE(
        ConnectorUpdateHTTPClient::isSameOrigin(withoutHost("https:a"), withoutHost("https:b")));
    EXPECT_FALSE(ConnectorUpdateHTTPClient::isSameOrigin(withoutHost("https:a"),
                                                         urlOf("https://brisolve.com/")));
}

TEST(ConnectorUpdateTransportErrorTest, ErrorsAreEqualExactlyWhenCaseAndLimitAre) {
    // The limit is part of the error's identity: 7 and 8 give different errors. The body limit
    // tests rely on this when they compare the whole error with the limit they passed in.
    EXPECT_EQ(TransportError::responseTooLarge(7).toError(),
              TransportError::responseTooLarge(7).toError());
    EXPECT_NE(TransportError::responseTooLarge(7).toError(),
              TransportError::responseTooLarge(8).toError());
    EXPECT_NE(TransportError::redirectRejected().toError(),
              TransportError::tooManyRedirects().toError());
    EXPECT_EQ(TransportError::invalidResponse().toError().domain, TransportError::domain);
}

} // namespace
} // namespace ondrik
