#pragma once

#include <ondrik/gpg-client/SecureBuffer.h>
#include <ondrik/gpg-client/Verdict.h>

namespace ondrik {

// A decrypted message and the verdict on its signature (notSigned when it has none).
struct Decrypted {
    SecureBuffer plaintext;
    Verdict verdict;
};

} // namespace ondrik
