#pragma once

#include "platform/SecureBytes.h"

#include <ondrik/gpg-client/SecureBuffer.h>

namespace ondrik {

// What a SecureBuffer holds: the response's own bytes, moved in rather than copied.
struct SecureBuffer::Storage {
    SecureBytes bytes;

    static SecureBuffer buffer(SecureBytes bytes) {
        return SecureBuffer(std::make_unique<Storage>(Storage{std::move(bytes)}));
    }
};

} // namespace ondrik
