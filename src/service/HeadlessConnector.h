#pragma once

#include "handler/GPGConnectorRequestHandler.h"

namespace ondrik {

// Starts the service of this process's bundle, its requests handled on what dependencies
// give, logs the engine status and serves until SIGTERM, SIGINT or SIGHUP; the endpoint is
// withdrawn when this returns. 0 after a clean stop, 1 when serving could not start.
int serveHeadless(HandlerDependencies dependencies);

} // namespace ondrik
