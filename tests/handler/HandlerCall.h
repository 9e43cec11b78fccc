#pragma once

#include "handler/ConnectorEngine.h"
#include "handler/GPGConnectorRequestHandler.h"
#include "support/SystemGnuPG.h"

#include <future>
#include <gtest/gtest.h>

namespace ondrik::testing {

// What a handler on the machine's GnuPG runs on, through the test program's one bridge.
inline HandlerDependencies onSystemGnuPG() {
    HandlerDependencies dependencies;
    dependencies.engine = ConnectorEngine::on(systemBridge());
    return dependencies;
}

inline GPGConnectorRequest requestFor(const char* operation) {
    GPGConnectorRequest request;
    request.protocolVersion = 2;
    request.operation = operation;
    return request;
}

// Requests own their payloads and are not copyable; a test that varies one
// field takes a copy through the wire form.
inline GPGConnectorRequest copyOf(const GPGConnectorRequest& request) {
    auto encoded = request.encode();
    EXPECT_TRUE(encoded.has_value());
    auto decoded = GPGConnectorRequest::decode(encoded->span());
    EXPECT_TRUE(decoded.has_value());
    return std::move(*decoded);
}

// Sends one request through the whole frame and waits for its decoded answer.
inline GPGConnectorResponse performRequest(GPGConnectorRequestHandler& handler,
                                           const GPGConnectorRequest& request) {
    std::promise<GPGConnectorResponse> replied;
    auto encoded = request.encode();
    EXPECT_TRUE(encoded.has_value());
    handler.perform(std::move(*encoded),
                    [&](std::optional<SecureBytes> response, std::optional<Error>) {
                        auto decoded = GPGConnectorResponse::decode(response->span());
                        EXPECT_TRUE(decoded.has_value());
                        replied.set_value(std::move(*decoded));
                    });
    return replied.get_future().get();
}

} // namespace ondrik::testing
