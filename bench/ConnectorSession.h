#pragma once

#include "client/GPGConnectorClient.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ondrik::bench {

// A connector serving accountHome in a process of its own, and one signed connection to it,
// as the main application holds one. The process is stopped when the session ends.
class ConnectorSession {
public:
    ConnectorSession(const std::string& hostProgram, const std::string& accountHome,
                     const std::string& runtimeDirectory);
    ~ConnectorSession();
    ConnectorSession(const ConnectorSession&) = delete;
    ConnectorSession& operator=(const ConnectorSession&) = delete;

    bool ready() const { return client_.has_value(); }
    const std::string& failure() const { return failure_; }

    // Encodes the request and decodes the answer, as a client must; nullopt on any failure or
    // an answer that is not ok.
    std::optional<GPGConnectorResponse> call(const GPGConnectorRequest& request);

    // The connector process's resident peak since the last reset, and its resident size now,
    // in bytes; how many mappings it has.
    std::size_t residentPeak() const;
    std::size_t resident() const;
    std::size_t mappings() const;
    void resetResidentPeak() const;

private:
    pid_t host_ = -1;
    std::optional<GPGConnectorClient> client_;
    std::string failure_;
};

} // namespace ondrik::bench
