#pragma once

#include <ondrik/gpg-client/Key.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// The key gpg signs with when none is named: default-key of gpg.conf, else the first secret key
// of the keyring that can sign.
struct DefaultSigningKey {
    // The gpg.conf of the account's own keyring, the one the connector serves; empty when the
    // account has no home.
    static std::string configurationPath();

    // The last default-key of a gpg.conf's text, as gpg takes the last one it is given.
    static std::optional<std::string> configured(std::string_view configuration);

    static std::optional<Key> firstUsable(const std::vector<Key>& keys);
};

} // namespace ondrik
