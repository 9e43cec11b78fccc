#pragma once

#include "client/GPGConnectorClient.h"
#include "platform/FileDescriptor.h"
#include "service/ConnectorFrameCodec.h"
#include "service/EndpointFile.h"
#include "service/UnixSocketAddress.h"
#include "support/TemporaryDirectory.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace ondrik::testing {

inline constexpr const char* fakeApplicationID = "org.example.Main";

// One scripted answer. When hangUp is set, kind and bytes are not used.
struct FakeReply {
    ReplyKind kind = ReplyKind::response;
    std::string bytes;
    // Closes the connection instead of replying.
    bool hangUp = false;
};

// A connector stand-in: a listening socket in the application's folder of a temporary runtime
// directory, with its endpoint published the way the connector publishes it; it lets each
// client speak as the connector does.
class FakeConnector {
public:
    explicit FakeConnector(std::string applicationID = fakeApplicationID)
        : applicationID_(std::move(applicationID)) {
        // location() hands the client the same three values, so both sides resolve the same
        // container.
        const auto container = resolveContainer(applicationID_, runtimeDirectory(), root_ / "fb");
        if (!container) {
            // A fatal assertion cannot be used in a constructor, so the failure is recorded and
            // the paths stay empty.
            ADD_FAILURE() << container.error().message;
            return;
        }
        container_ = container->path;
        socketPath_ = newSocketPath(container_);
    }
    // Destroying a thread that is still joinable would end the program, so the destructor joins it
    // too.
    ~FakeConnector() { stop(); }
    FakeConnector(const FakeConnector&) = delete;
    FakeConnector& operator=(const FakeConnector&) = delete;

    std::string runtimeDirectory() const { return root_.path().string(); }
    const std::string& container() const { return container_; }
    const std::string& socketPath() const { return socketPath_; }
    int listener() const { return listener_.get(); }
    std::string endpointPath() const { return container_ + "/" + endpointFileName; }

    GPGConnectorClientLocation location() const {
        return {applicationID_, runtimeDirectory(), root_ / "fb"};
    }

    // Binds and listens at the socket path; without listen a connect is refused.
    void bind(bool listening = true) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = UnixSocketAddress::forPath(socketPath_);
        ASSERT_TRUE(address) << address.error().message;
        // The leading colons are needed, because the member named bind hides the system call.
        ASSERT_EQ(::bind(listener_.get(), address->address(), address->length()), 0);
        if (listening) {
            ASSERT_EQ(::listen(listener_.get(), 4), 0);
        }
    }

    // Listens where the user's socket unit does, with its mode, and publishes nothing.
    void bindActivationSocket() {
        socketPath_ = container_ + "/" + activationSocketName;
        bind();
        ASSERT_EQ(::chmod(socketPath_.c_str(), 0600), 0);
    }

    void publish(const std::string& endpoint) {
        const auto published = publishEndpoint(
            container_,
            std::span(reinterpret_cast<const std::uint8_t*>(endpoint.data()), endpoint.size()));
        ASSERT_TRUE(published) << published.error().message;
    }

    void bindAndPublish() {
        // The socket listens before its endpoint appears, so a client that finds the file can
        // connect at once.
        bind();
        publish(serialisedEndpoint(socketPath_));
    }

    // The connector lets a client speak only after this long.
    void delayReady(std::chrono::milliseconds delay) { readyDelay_ = delay; }

    // Answers every request of the next connection until the client hangs up; once stopped, it
    // may serve again.
    void serve(std::function<FakeReply(const std::string&)> answer) {
        server_ = std::thread([this, answer = std::move(answer)] {
            const FileDescriptor connection = accept();
            if (!connection.valid()) {
                return;
            }
            std::this_thread::sleep_for(readyDelay_);
            if (!writeReadyFrame(connection.get(), std::chrono::seconds(10))) {
                return;
            }
            for (;;) {
                const FrameReadResult frame = readRequestFrame(
                    connection.get(), ConnectorLimits::requestBytes, std::chrono::seconds(10));
                if (frame.status != FrameReadStatus::frame) {
                    return;
                }
                const std::string request(frame.body.view());
                requests_.push_back(request);
                const FakeReply reply = answer(request);
                if (reply.hangUp) {
                    return;
                }
                writeReplyFrame(connection.get(), reply.kind,
                                std::span(reinterpret_cast<const std::uint8_t*>(reply.bytes.data()),
                                          reply.bytes.size()),
                                std::chrono::seconds(10));
            }
        });
    }

    // Takes the next connection and holds it for hold without reading from it; admitted, the
    // client may speak, else the connection closes without a word, as for a program the
    // connector does not serve.
    void holdWithoutReading(bool admitted, std::chrono::milliseconds hold) {
        server_ = std::thread([this, admitted, hold] {
            const FileDescriptor connection = accept();
            if (connection.valid() && admitted &&
                writeReadyFrame(connection.get(), std::chrono::seconds(10))) {
                std::this_thread::sleep_for(hold);
            }
        });
    }

    // The requests that arrived, once the server is done with the connection.
    std::vector<std::string> stop() {
        // The check lets the destructor run after an explicit stop without joining twice. The
        // client should be gone by now; while it stays connected and silent, the join waits until
        // the ten-second read timeout ends the loop.
        if (server_.joinable()) {
            server_.join();
        }
        return requests_;
    }

private:
    FileDescriptor accept() const {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) {
            return FileDescriptor();
        }
        return FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    TemporaryDirectory root_;
    std::string applicationID_;
    std::string container_;
    std::string socketPath_;
    FileDescriptor listener_;
    std::thread server_;
    std::vector<std::string> requests_;
    std::chrono::milliseconds readyDelay_{0};
};

} // namespace ondrik::testing
