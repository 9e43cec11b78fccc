/*
 * Reads one request line, waits for the handler's reply and writes it before reading on, so
 * replies keep the order of the requests. run repeats this until readLine meets the end of input,
 * and stops early when answer cannot write.
 */
#include "service/StdioChannel.h"

#include "protocol/JsonWriter.h"
#include "service/ConnectorFrameCodec.h"

#include <cstdio>
#include <future>

namespace ondrik {

namespace {

SecureBytes replyErrorLine(const std::optional<Error>& error) {
    SecureBytes line;
    JsonWriter writer(line);
    writer.beginObject();
    writer.key("replyError");
    if (error) {
        writeErrorObject(writer, *error);
    } else {
        writer.beginObject();
        writer.endObject();
    }
    writer.endObject();
    return line;
}

} // namespace

// A line longer than the request limit is cut one byte past it, so the
// handler still refuses it by size, and the rest of the line is skipped
// instead of being held in memory.
bool StdioChannel::readLine(SecureBytes& line, bool& endOfInput) {
    constexpr std::size_t keep = ConnectorLimits::requestBytes + 1;
    line = SecureBytes();
    // The stream stays locked for the whole line because getc_unlocked takes no lock itself; both
    // ways out must unlock it.
    flockfile(input_);
    const auto unlock = [this] { funlockfile(input_); };
    for (;;) {
        const int character = getc_unlocked(input_);
        if (character == EOF) {
            unlock();
            endOfInput = true;
            // A last line without a newline is still a request; input that ends right after a
            // newline adds none.
            return !line.empty();
        }
        if (character == '\n') {
            unlock();
            return true;
        }
        if (line.size() < keep) {
            line.push_back(static_cast<std::uint8_t>(character));
        }
    }
}

bool StdioChannel::answer(SecureBytes request) {
    std::promise<SecureBytes> answered;
    auto line = answered.get_future();
    // The callback may run on another thread. It refers to a promise on this stack frame, which
    // stays alive because get below blocks until the value is set.
    handler_.perform(std::move(request), [&answered](std::optional<SecureBytes> response,
                                                     const std::optional<Error>& error) {
        answered.set_value(response ? std::move(*response) : replyErrorLine(error));
    });
    const SecureBytes bytes = line.get();
    return std::fwrite(bytes.data(), 1, bytes.size(), output_) == bytes.size() &&
           std::fputc('\n', output_) != EOF && std::fflush(output_) == 0;
}

bool StdioChannel::run() {
    bool endOfInput = false;
    while (!endOfInput) {
        SecureBytes line;
        if (readLine(line, endOfInput) && !answer(std::move(line))) {
            return false;
        }
    }
    return true;
}

} // namespace ondrik
