#pragma once

#include "platform/Result.h"
#include "protocol/GPGConnectorRequest.h"

#include <string>

namespace ondrik::ConnectorMessage {

// A failure the connector sent for request (message its English text, errorCode and
// gnupgErrorCode as it sent them), in the user's language and told by its errorCode: the
// client's own words for the cause, GnuPG's words in libgpg-error's translation where GnuPG
// named the error, under what the request asked for. Only an invalid request's text, which
// names the field at fault, is the connector's own, through the string table; a prompt that
// could not open on a desktop session names the session and pinentry it came with. A code this
// client does not know is told as a GnuPG failure.
std::string localized(const Error& failure, const GPGConnectorRequest& request);

} // namespace ondrik::ConnectorMessage
