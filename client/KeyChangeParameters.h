#pragma once

#include "protocol/GPGConnectorLifecycleParameters.h"

#include <ondrik/gpg-client/KeyChange.h>

namespace ondrik::KeyChangeParameters {

// A key change's parameters as the wire carries them, and back: the one mapping between the
// library's KeyChange and the protocol's record, each field in both directions side by side.
GPGConnectorLifecycleParameters onTheWire(const KeyChange& change);
void takeFrom(const GPGConnectorLifecycleParameters& parameters, KeyChange& change);

} // namespace ondrik::KeyChangeParameters
