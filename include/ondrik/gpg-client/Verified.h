#pragma once

#include <ondrik/gpg-client/SecureBuffer.h>
#include <ondrik/gpg-client/Verdict.h>
#include <optional>

namespace ondrik {

struct Verified {
    Verdict verdict;
    // The signed content of an inline or cleartext signature.
    std::optional<SecureBuffer> content;
};

} // namespace ondrik
