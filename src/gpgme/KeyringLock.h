#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace ondrik {

// A lock gpg holds on a file of the keyring, as its dotlock writes it: the holder's pid in ten
// columns, then the name of the node it runs on. gpg waits for such a lock as long as its
// holder lives, so a request that would wait is failed at once instead.
struct KeyringLock {
    std::string path;
    pid_t holder = 0;

    // The lock on a file of the keyring in gnupgHome whose holder still runs, or whose node
    // cannot be checked from here.
    static std::optional<KeyringLock> heldIn(const std::string& gnupgHome);

    // Says which lock and which process; coded keyring_locked.
    Error error() const;
};

} // namespace ondrik
