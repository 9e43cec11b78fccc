#pragma once

#include "platform/Result.h"

#include <string_view>

namespace ondrik {

// Asks on the controlling terminal, never on standard input, which may carry the payload.
class TerminalConfirmation {
public:
    static constexpr const char* errorDomain = "TerminalConfirmation";

    // True only for an answer of y or yes, or their translation; fails when there is no terminal to
    // ask on.
    static Result<bool> ask(std::string_view summary, std::string_view question);
};

} // namespace ondrik
