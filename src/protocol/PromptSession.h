#pragma once

#include <string>

namespace ondrik {

// The desktop session a passphrase prompt could not open on, sent beside
// passphrase_prompt_unavailable as sessionType and pinentryProgram, so that the user learns it
// was the pinentry, not a missing login. The connector sends its words in English; the client
// says them in the user's language.
struct PromptSession {
    // As XDG_SESSION_TYPE names it: "wayland", "x11".
    std::string type;
    // The pinentry gpg-agent starts.
    std::string pinentryProgram;

    bool operator==(const PromptSession&) const = default;

    std::string englishMessage() const;
    std::string translatedMessage() const;
};

} // namespace ondrik
