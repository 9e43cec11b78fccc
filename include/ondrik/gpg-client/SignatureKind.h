#pragma once

namespace ondrik {

enum class SignatureKind {
    // A separate signature of the data.
    detached,
    // A separate signature of the data as text, whatever its line ends.
    detachedText,
    // The text and its signature in one readable message.
    cleartext,
    // The data inside a signed OpenPGP message.
    inlineMessage,
};

} // namespace ondrik
