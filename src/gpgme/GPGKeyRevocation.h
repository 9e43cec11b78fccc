#pragma once

#include "gpgme/GPGCommandRunner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrik {

// Why a key was revoked, as its own valid revocation signature says. GPGME's key listing does
// not carry it, so it is read from gpg's colon listing of the key's signatures.
struct GPGKeyRevocation {
    // The OpenPGP reason code (0 none given, 1 superseded, 2 compromised, 3 retired).
    std::int64_t reason = 0;
    std::string explanation;

    bool operator==(const GPGKeyRevocation&) const = default;

    // The first verified key revocation in a "--with-colons --check-sigs" listing of one key.
    static std::optional<GPGKeyRevocation> fromColonListing(std::string_view listing);

    // The revocation of the key with this fingerprint; nullopt when gpg gives none or fails,
    // since the reason only adds to what the key listing already says.
    static std::optional<GPGKeyRevocation> of(const GPGCommandRunner& gpg,
                                              const std::string& fingerprint);
};

} // namespace ondrik
