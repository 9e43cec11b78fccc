#pragma once

#include "gpgme/GPGMEOwners.h"
#include "platform/Result.h"
#include "platform/SecureBytes.h"
#include "protocol/ConnectorLimits.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ondrik {

// The memory-only sink behind one GPGME output data object. It refuses to
// grow past 64 MiB and wipes every allocation before giving it back.
struct BoundedOutput {
    std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::size_t limit = ConnectorLimits::outputBytes;
    // The size the output is expected to reach; the first allocation makes room for it, so a
    // large output is not copied again at every doubling.
    std::size_t expectedLength = 0;
    // Sticky: once a write failed, every later write fails the same way.
    int error = 0;
};

// A GPGME data object and the sink behind it; the data object owns the sink.
struct BoundedSink {
    DataPtr data;
    BoundedOutput* state = nullptr;
};

// A sink whose data object is made and released through gpgme.
Result<BoundedSink> makeBoundedOutput(const GPGMEFunctions& gpgme, std::size_t expectedLength = 0);

// The GPGME callbacks; exposed so the sink can be tested on its own.
ssize_t boundedOutputWrite(void* state, const void* bytes, std::size_t size);
void boundedOutputRelease(void* state);

// The sink's failure as the error an operation reports, or nullopt when clean.
std::optional<Error> boundedOutputFailed(const BoundedOutput* state);

// What an operation writing into the sink reports: the sink's failure wins
// over GPGME's, whose error is named with prefix and GPGME's text.
std::optional<Error> operationFailed(const GPGMEFunctions& gpgme, const BoundedOutput* state,
                                     gpgme_error_t error, const std::string& prefix);

// Hands the allocation over without a copy; nullopt when the sink failed.
std::optional<SecureBytes> takeBoundedOutputData(BoundedOutput* state);

// The output as UTF-8 text; nullopt when the sink failed or the bytes are not UTF-8.
std::optional<std::string> boundedOutputText(const BoundedOutput* state);

} // namespace ondrik
