#pragma once

#include <ondrik/gpg-client/KeyAttributes.h>

namespace ondrik {

// The engine bridge's record and the wire record both hold the key's fields, each with its own
// form of the dates.
using GPGConnectorKeyAttributes = KeyAttributes;

} // namespace ondrik
