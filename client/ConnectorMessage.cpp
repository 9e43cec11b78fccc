#include "client/ConnectorMessage.h"

#include "platform/Strings.h"

#include <array>
#include <libintl.h>
#include <string_view>

namespace ondrik::ConnectorMessage {

namespace {

// What the part a connector text carries beside its fixed words is.
enum class Carried {
    verbatim,     // a key ID or a number: shown as it came
    gnupgText,    // gpgme_strerror's words
    systemReason, // "13: Permission denied", from the C library
};

struct Pattern {
    const char* english; // the string table's message id, %1 where the carried part goes
    Carried carried;
};

// The connector's texts that carry a part of their own, each matched by its fixed words.
constexpr std::array patterns{
    Pattern{"Encryption failed: %1", Carried::gnupgText},
    Pattern{"Decryption failed: %1", Carried::gnupgText},
    Pattern{"Signing failed: %1", Carried::gnupgText},
    Pattern{"Verification failed: %1", Carried::gnupgText},
    Pattern{"Export failed: %1", Carried::gnupgText},
    Pattern{"Import failed: %1", Carried::gnupgText},
    Pattern{"Failed to start key listing: %1", Carried::gnupgText},
    Pattern{"Failed to create context: %1", Carried::gnupgText},
    Pattern{"Failed to set protocol: %1", Carried::gnupgText},
    Pattern{"Failed to create a bounded OpenPGP output buffer: %1", Carried::gnupgText},
    Pattern{"Key not found: %1", Carried::verbatim},
    Pattern{"GnuPG did not finish within %1 seconds, so the operation was stopped.",
            Carried::verbatim},
    Pattern{"The temporary GnuPG home could not be created (errno %1).", Carried::systemReason},
};

std::string fromTable(const std::string& english) {
    return Strings::localized(english.c_str(), english.c_str());
}

// GPGME's texts are libgpg-error's; the string table holds the common ones too, in the same
// words, for systems without libgpg-error's translations.
std::string gnupgText(const std::string& english) {
    static const bool bound = bind_textdomain_codeset("libgpg-error", "UTF-8") != nullptr;
    const char* translated = bound ? dgettext("libgpg-error", english.c_str()) : nullptr;
    if (translated != nullptr && english != translated) {
        return translated;
    }
    return fromTable(english);
}

std::string systemReason(const std::string& reason) {
    const auto separator = reason.find(": ");
    if (separator == std::string::npos) {
        return reason;
    }
    const std::string text = reason.substr(separator + 2);
    return reason.substr(0, separator + 2) + dgettext("libc", text.c_str());
}

std::string carriedPart(const std::string& part, Carried carried) {
    switch (carried) {
    case Carried::verbatim:
        return part;
    case Carried::gnupgText:
        return gnupgText(part);
    case Carried::systemReason:
        return systemReason(part);
    }
    return part;
}

} // namespace

std::string localized(const std::string& english) {
    if (std::string whole = fromTable(english); whole != english) {
        return whole;
    }
    for (const Pattern& pattern : patterns) {
        const std::string_view text(pattern.english);
        const auto slot = text.find("%1");
        const std::string_view head = text.substr(0, slot);
        const std::string_view tail = text.substr(slot + 2);
        if (english.size() > head.size() + tail.size() && english.starts_with(head) &&
            english.ends_with(tail)) {
            const std::string part =
                english.substr(head.size(), english.size() - head.size() - tail.size());
            return Strings::translated(pattern.english, {carriedPart(part, pattern.carried)});
        }
    }
    return gnupgText(english);
}

} // namespace ondrik::ConnectorMessage
