#pragma once

#include "handler/GPGConnectorRequestHandler.h"

#include <cstdio>

namespace ondrik {

// Serves the handler over a pair of streams for scripts and tests: one JSON
// request per line in, one line out per request. Response bytes are written
// as they are; a reply that carries an error object instead is written as
// {"replyError":{"domain":…,"code":…,"description":…}}, and a reply with
// neither as {"replyError":{}}.
class StdioChannel {
public:
    StdioChannel(GPGConnectorRequestHandler& handler, std::FILE* input, std::FILE* output)
        : handler_(handler), input_(input), output_(output) {}

    // Answers every line until the input ends; false when the output failed.
    bool run();

private:
    bool readLine(SecureBytes& line, bool& endOfInput);
    bool answer(SecureBytes request);

    GPGConnectorRequestHandler& handler_;
    std::FILE* input_;
    std::FILE* output_;
};

} // namespace ondrik
