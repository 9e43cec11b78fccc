/*
 * Gives the inherited lifecycle capability flags equality, a JSON form through read and write, and
 * a byte form through decode and encode.
 */
#pragma once

#include "platform/Result.h"
#include "platform/SecureBytes.h"

#include <cstdint>
#include <ondrik/gpg-client/LifecycleCapabilities.h>
#include <span>

namespace ondrik {

// Forward declarations suffice, since the readers and writers appear only as references.
class JsonObjectReader;
class JsonWriter;

// The flags as the wire record carries them.
struct GPGConnectorLifecycleCapabilities : LifecycleCapabilities {
    bool operator==(const GPGConnectorLifecycleCapabilities&) const = default;

    static Result<GPGConnectorLifecycleCapabilities> decode(std::span<const std::uint8_t> bytes);
    Result<SecureBytes> encode() const;

    static GPGConnectorLifecycleCapabilities read(JsonObjectReader& reader);
    void write(JsonWriter& writer) const;
};

} // namespace ondrik
