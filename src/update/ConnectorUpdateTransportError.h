#pragma once

#include "platform/Result.h"

#include <cstdint>

namespace ondrik {

// Why the update client refused what the server sent. The checker reports every case with
// one text of its own, so these messages are for developers only.
class ConnectorUpdateTransportError {
public:
    enum class Case {
        responseTooLarge,
        invalidResponse,
        invalidSizeLimit,
        redirectRejected,
        tooManyRedirects,
    };

    static constexpr const char* domain = "ConnectorUpdateTransportError";

    static ConnectorUpdateTransportError responseTooLarge(std::int64_t limit) {
        return ConnectorUpdateTransportError(Case::responseTooLarge, limit);
    }
    static ConnectorUpdateTransportError invalidResponse() {
        return ConnectorUpdateTransportError(Case::invalidResponse);
    }
    static ConnectorUpdateTransportError invalidSizeLimit() {
        return ConnectorUpdateTransportError(Case::invalidSizeLimit);
    }
    static ConnectorUpdateTransportError redirectRejected() {
        return ConnectorUpdateTransportError(Case::redirectRejected);
    }
    static ConnectorUpdateTransportError tooManyRedirects() {
        return ConnectorUpdateTransportError(Case::tooManyRedirects);
    }

    Case errorCase() const { return case_; }
    // Only responseTooLarge carries one.
    std::int64_t limit() const { return limit_; }

    bool operator==(const ConnectorUpdateTransportError&) const = default;

    // The message names the limit, so two errors are equal exactly when these values are.
    Error toError() const;
    operator Failure() const { return fail(toError()); }

private:
    explicit ConnectorUpdateTransportError(Case errorCase, std::int64_t limit = 0)
        : case_(errorCase), limit_(limit) {}

    Case case_;
    std::int64_t limit_;
};

} // namespace ondrik
