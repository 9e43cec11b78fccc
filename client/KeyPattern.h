#pragma once

#include <ondrik/gpg-client/Key.h>
#include <string_view>

namespace ondrik {

// A PATTERN of list-keys, read as gpg reads one.
struct KeyPattern {
    // A key ID or fingerprint (0x optional) the key or one of its subkeys ends with; "=USER ID"
    // exactly; "<ADDRESS>" as a user ID's address; "@TEXT" within one; else part of a user ID,
    // usable or not. Letters in any case.
    static bool matches(std::string_view pattern, const Key& key);
};

} // namespace ondrik
