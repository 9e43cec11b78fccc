#pragma once

#include "platform/SecureBytes.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondrik {

struct ProcessRequest {
    std::string executable;                         // absolute path, already checked by the caller
    std::vector<std::string> arguments;             // without the program name, passed unchanged
    std::map<std::string, std::string> environment; // replaces the inherited environment entirely
    std::size_t maximumOutput = 0;                  // bytes
    double timeoutSeconds = 0;
    // When standard error shows this text, the child is ended at once: it said it will wait
    // for something that may never come.
    std::string stopOnDiagnostic;
};

// How a child that ran to its end exited, and what it wrote. The two streams stay apart: a
// warning gpg writes to standard error must not land inside the key it exports.
struct ProcessOutcome {
    bool exitedWithZero = false;
    SecureBytes output;      // standard output
    SecureBytes diagnostics; // standard error, within the same limit
    bool stoppedOnDiagnostic = false;
};

// The outcome of a child that exited by itself within the time and output limits, or was
// stopped on its diagnostic; nullopt when it could not be started, was stopped at the time-out
// or wrote beyond the limit.
std::optional<ProcessOutcome> runProcessToEnd(const ProcessRequest& request);

// The child's standard output when it exits with status 0; nullopt on any failure (reasons
// are not reported).
std::optional<SecureBytes> runProcess(const ProcessRequest& request);

} // namespace ondrik
