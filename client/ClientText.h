#pragma once

#include "protocol/ConnectorDate.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <optional>
#include <string>

namespace ondrik {

// The readable forms that ondrik-gpg-client prints. Each ends with a line break.
namespace ClientText {

// "2031-05-01", the UTC date.
std::string date(ConnectorDate date);
// "2031-05-01 13:45:00 UTC".
std::string timestamp(ConnectorDate date);

std::string key(const GPGConnectorKey& key);
std::string status(const GPGConnectorResponse& response);
// The signature verdict of a decrypt or verify response.
std::string verification(const GPGConnectorResponse& response);
// What a lifecycle request will change, for the user to confirm; key when it could be found.
std::string change(const GPGConnectorRequest& request, const std::string& fingerprint,
                   const std::optional<GPGConnectorKey>& key);

} // namespace ClientText
} // namespace ondrik
