#pragma once

#include <string>

namespace ondrik {

// A user ID of a key that GnuPG does not count as usable, with why: "revoked" when it or the
// whole key was revoked, "invalid" when no valid self-signature binds it. A newer connector may
// send another word, which a client shows as it is.
struct OtherUserID {
    std::string userID;
    std::string state;

    bool operator==(const OtherUserID&) const = default;
};

} // namespace ondrik
