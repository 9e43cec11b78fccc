/*
 * Turns one ASCII-armored block back into binary and recognizes cleartext signed messages.
 * dearmored shrinks one view of the text line by line with nextLine: past the BEGIN line, past the
 * headers, then through the Base64 lines, which it joins and decodes in one go. Failures of every
 * kind give the same error.
 */
#include "client/OpenPGPArmor.h"

#include "platform/Strings.h"
#include "protocol/Base64.h"

namespace ondrik::OpenPGPArmor {

namespace {

constexpr const char* errorDomain = "OpenPGPArmor";

Failure unreadable() {
    return fail(Error{errorDomain, 1,
                      Strings::translated("The GPG Connector's armored result could not be "
                                          "turned into binary OpenPGP.")});
}

// One line without its line break; advances text past it.
std::string_view nextLine(std::string_view& text) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    return line;
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

Result<SecureBytes> dearmored(std::string_view armored) {
    const std::size_t begin = armored.find("-----BEGIN PGP ");
    if (begin == std::string_view::npos) {
        return unreadable();
    }
    std::string_view rest = armored.substr(begin);
    nextLine(rest);
    // Armor headers ("Comment: ...") end at the first blank line.
    while (!rest.empty() && !isBlank(nextLine(rest))) {
    }
    // An inline signed message carries the signed content.
    SecureBytes body;
    body.reserve(rest.size());
    for (;;) {
        // The text ended before a checksum or END line, so the block is cut short. A block with no
        // blank line after its headers ends here too, as the header loop has used it up.
        if (rest.empty()) {
            return unreadable();
        }
        const std::string_view line = nextLine(rest);
        if (line.starts_with('=') || line.starts_with("-----END PGP ")) {
            break;
        }
        // Trailing blanks are dropped. For a blank line the search gives npos, and npos + 1 wraps
        // to 0, so nothing is appended.
        body.append(line.substr(0, line.find_last_not_of(" \t") + 1));
    }
    auto decoded = Base64::decode(body.view());
    if (!decoded || decoded->empty()) {
        return unreadable();
    }
    return std::move(*decoded);
}

bool isCleartextSigned(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos &&
           text.substr(start).starts_with("-----BEGIN PGP SIGNED MESSAGE-----");
}

} // namespace ondrik::OpenPGPArmor
