#pragma once

#include "handler/GPGConnectorRequestHandler.h"
#include "platform/FileDescriptor.h"

#include <chrono>
#include <vector>

namespace ondrik {

// Another connector of the user serves and no activation socket was handed: nothing failed, and
// the service manager must not start this one again (the unit's SuccessExitStatus).
inline constexpr int servedElsewhereExitStatus = 75;

// How the service manager started this process.
struct HeadlessStart {
    // What it handed (takeHandedSockets); the activation socket makes this connector one that
    // leaves when unused and waits its turn when another serves.
    std::vector<FileDescriptor> handedSockets;
    // How long an activated connector stays with nothing to do.
    std::chrono::milliseconds quietPeriod = std::chrono::minutes(10);
};

// ONDRIK_GPG_CONNECTOR_QUIET_SECONDS when a whole number of seconds above 0, else ten minutes.
std::chrono::milliseconds quietPeriodOfThisProcess();

// Starts the service of this process's bundle, its requests handled on what dependencies
// give, logs the engine status and serves until SIGTERM, SIGINT or SIGHUP, or, on the
// activation socket, until a quiet period passes; the endpoint is withdrawn when this returns.
// While another connector serves, one on the activation socket waits and then serves; one
// without returns servedElsewhereExitStatus. 0 after a clean stop, 1 when serving could not
// start.
int serveHeadless(HandlerDependencies dependencies, HeadlessStart start);

} // namespace ondrik
