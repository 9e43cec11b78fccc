#pragma once

#include "platform/Result.h"
#include "protocol/GPGConnectorRequest.h"

#include <cstdint>
#include <functional>
#include <ondrik/gpg-client/Key.h>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// How a KEY the user typed becomes the one key a request names. A full fingerprint or a long
// key ID goes to the connector as it is; an e-mail address or a user ID is looked up in the
// keyring here, because gpg would take whichever key it finds first, or all of them.
namespace KeySelection {

inline constexpr const char* errorDomain = "KeySelection";

enum class KeySelectionError : std::int64_t {
    noMatch = 1,
    // A usage error: the user must name the key more exactly.
    severalMatches = 2,
    // A usage error found in the arguments alone: an empty KEY or a short key ID.
    unselectable = 3,
};

using KeyListing = std::function<Result<std::vector<Key>>()>;

// A full fingerprint (40 hex digits) or a long key ID (16), either with an optional 0x.
bool namesKeyExactly(std::string_view key);

// The keys that text selects: one of its user IDs is text, or carries the e-mail address text
// gives (bare or in <>) in any case; its other user IDs count when no key matches by a usable
// one. secretOnly keeps the keys whose secret key is at hand.
std::vector<Key> matching(std::string_view text, const std::vector<Key>& keys, bool secretOnly);

// Refuses the KEYs of request that cannot name one key whatever the keyring holds.
Result<void> requireSelectable(const GPGConnectorRequest& request);

// Every KEY of request given by address or user ID replaced with the fingerprint of the one key
// it selects; listKeys is asked once, and only when a KEY needs it. When more than one key
// matches, candidates gets their lines, escaped, for the user to choose from.
Result<void> resolve(GPGConnectorRequest& request, const KeyListing& listKeys,
                     std::string& candidates);

} // namespace KeySelection
} // namespace ondrik
