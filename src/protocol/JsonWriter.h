#pragma once

#include "platform/SecureBytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// Writes compact JSON straight into a self-wiping buffer, so an encoded
// payload exists once, in its final place.
class JsonWriter {
public:
    explicit JsonWriter(SecureBytes& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void boolean(bool value);
    // A value that is not finite cannot be written; the writer remembers it.
    void number(double value);
    void bytes(std::span<const std::uint8_t> value);

    // Set once a value could not be represented.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    void separate();

    SecureBytes& out_;
    std::vector<bool> firstInContainer_;
    bool afterKey_ = false;
    std::optional<std::string> failure_;
};

} // namespace ondrik
