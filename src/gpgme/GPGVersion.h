#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

// Version numbers as GnuPG and GPGME print them.
namespace GPGVersion {

// The oldest gpg the connector selects over the one GPGME found first.
constexpr const char* minimumEngine = "2.4.9";

// The first dotted run of digits in the text ("gpg (GnuPG) 2.2.40" gives "2.2.40").
std::optional<std::string> fromText(std::string_view text);
// Every run of digits in the text, in order.
std::vector<std::uint64_t> components(std::string_view text);
bool meetsMinimum(std::string_view version);

} // namespace GPGVersion
} // namespace ondrik
