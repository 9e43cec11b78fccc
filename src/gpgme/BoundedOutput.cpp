/*
 * Collects what GPGME writes in a size-limited buffer from SecureMemory and hands it on as bytes
 * or text. makeBoundedOutput ties the sink to a data object whose callbacks append to it and
 * finally free it, so the state pointer is valid only as long as that object. After an operation,
 * callers ask operationFailed first and then take the output. The error field links both halves:
 * once a write has set it, further writes and both ways of reading refuse.
 */
#include "gpgme/BoundedOutput.h"

#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMESupport.h"
#include "platform/SecureMemory.h"
#include "platform/Utf8.h"
#include "protocol/ConnectorErrorCode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sodium.h>

namespace ondrik {

namespace {

constexpr std::size_t initialCapacity = 4096;

// The error is kept twice: GPGME reads errno after the -1, while boundedOutputFailed reads the
// field once the operation is over.
ssize_t failWrite(BoundedOutput& output, int error) {
    output.error = error;
    errno = error;
    return -1;
}

// The smallest capacity by doubling from 4 KiB (or from the expected length) that holds
// needed, capped at the limit.
std::size_t grownCapacity(const BoundedOutput& output, std::size_t needed) {
    std::size_t capacity =
        output.capacity != 0 ? output.capacity : std::max(initialCapacity, output.expectedLength);
    if (capacity > output.limit) {
        capacity = output.limit;
    }
    // From 4096 with 20000 needed, this passes 8192 and 16384 and stops at 32768.
    while (capacity < needed) {
        // Comparing with half the limit keeps the doubling from passing it or wrapping round. The
        // limit itself is room enough, because boundedOutputWrite refuses larger totals before it
        // calls grow.
        if (capacity > output.limit / 2) {
            return output.limit;
        }
        capacity *= 2;
    }
    return capacity;
}

// Moves the contents to a new block, so the old one goes back through SecureMemory with its full
// capacity. If the allocation fails, the sink keeps its block and its length unchanged.
bool grow(BoundedOutput& output, std::size_t needed) {
    const std::size_t capacity = grownCapacity(output, needed);
    auto* grown = SecureMemory::allocate(capacity);
    if (grown == nullptr) {
        return false;
    }
    // Before the first allocation data is null, which memcpy must not be given even for zero
    // bytes.
    if (output.length != 0) {
        std::memcpy(grown, output.data, output.length);
    }
    SecureMemory::release(output.data, output.capacity);
    output.data = grown;
    output.capacity = capacity;
    return true;
}

} // namespace

ssize_t boundedOutputWrite(void* state, const void* bytes, std::size_t size) {
    if (state == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto& output = *static_cast<BoundedOutput*>(state);
    if (bytes == nullptr && size != 0) {
        return failWrite(output, EINVAL);
    }
    if (output.error != 0) {
        errno = output.error;
        return -1;
    }
    // The return value is signed, so a size beyond its range could not be reported as written.
    if (static_cast<ssize_t>(size) < 0) {
        return failWrite(output, EFBIG);
    }
    if (size == 0) {
        return 0;
    }
    // Subtracting avoids an overflowing sum: with a limit of 100 and 90 bytes stored, a size of 11
    // exceeds the 10 left. The first test keeps the subtraction from wrapping below zero.
    if (output.limit < output.length || size > output.limit - output.length) {
        return failWrite(output, EFBIG);
    }
    if (output.length + size > output.capacity && !grow(output, output.length + size)) {
        return failWrite(output, ENOMEM);
    }
    std::memcpy(output.data + output.length, bytes, size);
    output.length += size;
    // A write is taken whole or refused whole; there is no partial count.
    return static_cast<ssize_t>(size);
}

void boundedOutputRelease(void* state) {
    if (state == nullptr) {
        return;
    }
    auto* output = static_cast<BoundedOutput*>(state);
    // If takeBoundedOutputData handed the bytes over, it cleared the pointer and the capacity, so
    // they are not released a second time here.
    SecureMemory::release(output->data, output->capacity);
    sodium_memzero(output, sizeof(BoundedOutput));
    delete output; // NOLINT(cppcoreguidelines-owning-memory): GPGME hands ownership back here
}

Result<BoundedSink> makeBoundedOutput(const GPGMEFunctions& gpgme, std::size_t expectedLength) {
    auto* state = new (std::nothrow) BoundedOutput();
    if (state == nullptr) {
        return fail(ConnectorErrorCodes::withCode(
            Error{GPGMEHelper::errorDomain, ENOMEM,
                  "Unable to allocate a bounded OpenPGP output buffer."},
            ConnectorErrorCode::notEnoughMemory));
    }
    state->expectedLength = expectedLength;
    // GPGME keeps a pointer to the table for the life of the data object.
    static gpgme_data_cbs callbacks{nullptr, boundedOutputWrite, nullptr, boundedOutputRelease};
    gpgme_data_t data = nullptr;
    const gpgme_error_t error = gpgme.data_new_from_cbs(&data, &callbacks, state);
    // On failure there is no data object to call the release callback, so the state is freed here.
    // On success it belongs to the data object and must not be deleted separately.
    if (error != 0) {
        boundedOutputRelease(state);
        return fail(GPGMESupport::gpgmeErrorWithText(
            gpgme, error, "Failed to create a bounded OpenPGP output buffer: "));
    }
    GPGMESupport::prepareTransfer(gpgme, data);
    return BoundedSink{DataPtr(data, DataRelease(gpgme)), state};
}

std::optional<Error> boundedOutputFailed(const BoundedOutput* state) {
    // A missing sink counts as a failure, so a null state cannot pass for success.
    const int error = state == nullptr ? EINVAL : state->error;
    if (error == 0) {
        return std::nullopt;
    }
    if (error == EFBIG) {
        return ConnectorErrorCodes::withCode(
            Error{GPGMEHelper::errorDomain, EFBIG,
                  "OpenPGP output exceeds the connector's " +
                      std::to_string(ConnectorLimits::outputBytes / ConnectorLimits::mebibyte) +
                      " MiB safety limit."},
            ConnectorErrorCode::outputTooLarge);
    }
    return Error{GPGMEHelper::errorDomain, error,
                 "The connector could not buffer OpenPGP output safely."};
}

std::optional<Error> operationFailed(const GPGMEFunctions& gpgme, const BoundedOutput* state,
                                     gpgme_error_t error, const std::string& prefix) {
    // A refused write can make GPGME report an error as well; the sink knows the exact cause, such
    // as the size limit, so it is asked first.
    if (auto sinkError = boundedOutputFailed(state)) {
        return sinkError;
    }
    if (error != 0) {
        return GPGMESupport::gpgmeErrorWithText(gpgme, error, prefix);
    }
    return std::nullopt;
}

std::optional<SecureBytes> takeBoundedOutputData(BoundedOutput* state) {
    if (state == nullptr || state->error != 0) {
        return std::nullopt;
    }
    if (state->length == 0) {
        return SecureBytes();
    }
    auto bytes = SecureBytes::adopt(state->data, state->length, state->capacity);
    // The returned bytes own the block now; clearing the fields keeps the release callback from
    // freeing it too.
    state->data = nullptr;
    state->length = 0;
    state->capacity = 0;
    return bytes;
}

std::optional<std::string> boundedOutputText(const BoundedOutput* state) {
    if (state == nullptr || state->error != 0) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(state->data), state->length);
    if (!Utf8::isValid(text)) {
        return std::nullopt;
    }
    // This copies into an ordinary string and leaves the sink's bytes in place, unlike
    // takeBoundedOutputData.
    return std::string(text);
}

} // namespace ondrik
