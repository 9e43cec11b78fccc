#pragma once

namespace ondrik {

// The armored signatures the bridge makes and checks. A detached signature stands beside the
// data it covers, made over the bytes as they are or, as text, over canonical line endings;
// a clear-signed or opaque message carries its content.
enum class SignatureKind {
    detached,
    detachedText,
    clearSigned,
    opaque,
};

} // namespace ondrik
