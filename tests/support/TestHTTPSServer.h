#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrik::testing {

struct TestHTTPSRequest {
    std::string method;
    std::string path;
    std::string host; // the Host header
    std::vector<std::pair<std::string, std::string>> headers;

    // Every value sent under this name, in order; names compare without case.
    std::vector<std::string> headerValues(std::string_view name) const;
};

struct TestHTTPSReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Without a length the body ends where the connection closes.
    bool announceLength = true;
    // Sends the head and half the body, then holds the connection without data until the
    // client leaves or the server stops.
    bool stall = false;
};

// An HTTPS server on a loopback port for the update client's tests. Its certificate is made
// when the server starts, for a host name and its subdomains, by a throw-away CA that the
// client is told to trust. Each connection carries one request and one reply.
class TestHTTPSServer {
public:
    using Handler = std::function<TestHTTPSReply(const TestHTTPSRequest&)>;

    // The handler runs on the server's connection threads.
    TestHTTPSServer(const std::string& host, Handler handler);
    // Stops serving, closes every connection and joins every thread.
    ~TestHTTPSServer();
    TestHTTPSServer(const TestHTTPSServer&) = delete;
    TestHTTPSServer& operator=(const TestHTTPSServer&) = delete;

    int port() const;
    // PEM file of the CA that signed the server's certificate.
    std::string certificateAuthorityFile() const;
    std::vector<TestHTTPSRequest> requests() const;
    int connectionCount() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace ondrik::testing
