#pragma once

#include "platform/Result.h"
#include "update/UpdateURL.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ondrik {

// Settings for every client the checker makes; the two test-only fields stay empty in the product.
struct UpdateSessionConfiguration {
    // The whole transfer, all hops.
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(20);
    // No data for this long ends it.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(15);
    std::vector<std::string> connectTo;   // CURLOPT_CONNECT_TO entries, tests only
    std::string certificateAuthorityFile; // extra CA to trust (CURLOPT_CAINFO), tests only
};

struct UpdateRequest {
    UpdateURL url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ConnectorUpdateHTTPResponse {
    std::string data; // body of the final hop
    long statusCode = 0;
    UpdateURL url; // final URL
};

// One HTTPS GET for the update check, with a hard body limit and redirects confined to the
// origin of the previous hop. One client serves one request.
class ConnectorUpdateHTTPClient {
public:
    using Completion = std::function<void(Result<ConnectorUpdateHTTPResponse>)>;
    static constexpr const char* cancellationDomain = "Cancellation";

    ConnectorUpdateHTTPClient(UpdateSessionConfiguration configuration, std::int64_t maximumBytes,
                              std::int64_t maximumRedirects);
    // Cancels a running load and joins its thread; the completion has run by then.
    ~ConnectorUpdateHTTPClient();
    ConnectorUpdateHTTPClient(const ConnectorUpdateHTTPClient&) = delete;
    ConnectorUpdateHTTPClient& operator=(const ConnectorUpdateHTTPClient&) = delete;

    // Returns at once; the completion runs exactly once, on the client's worker thread (or at
    // once on the calling thread for invalidSizeLimit and for a load after cancel()).
    void load(UpdateRequest request, Completion completion);
    // Any thread, any time: a running transfer ends with the cancellation error (domain
    // cancellationDomain); before load, load then delivers the cancellation without starting
    // a transfer.
    void cancel();

    static bool isSameOrigin(const UpdateURL& a, const UpdateURL& b);

private:
    void run(const UpdateRequest& request, const Completion& completion);
    Result<ConnectorUpdateHTTPResponse> transfer(const UpdateRequest& request) const;
    bool isFinished() const;
    // Only the first outcome counts; later ones are dropped.
    void finish(Result<ConnectorUpdateHTTPResponse> outcome);
    Result<ConnectorUpdateHTTPResponse> takeOutcome();

    UpdateSessionConfiguration configuration_;
    std::int64_t maximumBytes_;
    std::int64_t maximumRedirects_;

    mutable std::mutex lock_;
    bool isStarted_ = false;
    bool isFinished_ = false;
    std::optional<Result<ConnectorUpdateHTTPResponse>> outcome_;
    std::thread worker_;
};

} // namespace ondrik
