#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <functional>
#include <optional>

namespace ondrik {

// Response bytes, or an error object for a request refused before any work,
// or neither when not even a failure response could be encoded.
using ReplyCallback =
    std::function<void(std::optional<SecureBytes> response, std::optional<Error> error)>;

// Holds the reply of one call; however the call ends, the callback runs once.
class GPGConnectorReply {
public:
    explicit GPGConnectorReply(ReplyCallback callback) : callback_(std::move(callback)) {}

    void send(std::optional<SecureBytes> response, std::optional<Error> error) {
        if (auto callback = std::exchange(callback_, nullptr)) {
            callback(std::move(response), std::move(error));
        }
    }

private:
    ReplyCallback callback_;
};

} // namespace ondrik
