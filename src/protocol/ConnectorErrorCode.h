#pragma once

#include "platform/Result.h"

#include <ondrik/gpg-client/ConnectorErrorCode.h>

namespace ondrik::ConnectorErrorCodes {

// The error with its cause set.
Error withCode(Error error, ConnectorErrorCode code);

// The cause a failure response names: the error's own, else gnupgFailed.
ConnectorErrorCode of(const Error& error);

} // namespace ondrik::ConnectorErrorCodes
