#pragma once

#include <chrono>
#include <ondrik/gpg-client/ConnectorLocation.h>

namespace ondrik {

struct ClientOptions {
    ConnectorLocation location = ConnectorLocation::fromEnvironment();
    // The most one call may take, from its start to its answer, waiting its turn behind other
    // threads' calls and connecting included. Long, because GnuPG may wait while the user types
    // a passphrase.
    std::chrono::milliseconds callTimeout = std::chrono::minutes(10);
};

} // namespace ondrik
