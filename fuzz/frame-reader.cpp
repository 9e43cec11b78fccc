#include "FuzzSupport.h"
#include "platform/FileDescriptor.h"
#include "protocol/ConnectorError.h"
#include "service/ConnectorFrameCodec.h"

#include <array>
#include <cerrno>
#include <optional>
#include <sys/socket.h>

namespace ondrik {
namespace {

using fuzz::check;

// Far below the real maximum, so no run allocates more than this however large the length it
// announces; small enough that one send always fits the socket buffer.
constexpr std::size_t maximumStreamLength = 32'768;
constexpr std::size_t lengthFieldSize = 4;
// The whole stream is in the socket and its end is sent, so no read may ever wait this long.
constexpr std::chrono::milliseconds stall{100};

// The stream as a peer that sent it and then shut its side.
FileDescriptor readableStream(std::string_view bytes) {
    std::array<int, 2> ends{-1, -1};
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) == 0,
          "a socket pair opens");
    FileDescriptor reader(ends[0]);
    const FileDescriptor writer(ends[1]);
    const ssize_t sent =
        bytes.empty() ? 0 : ::send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    check(sent == static_cast<ssize_t>(bytes.size()), "the stream fits the socket buffer");
    return reader;
}

std::uint32_t lengthAt(std::string_view stream) {
    std::uint32_t length = 0;
    for (std::size_t index = 0; index < lengthFieldSize; ++index) {
        length = (length << 8) | static_cast<std::uint8_t>(stream[index]);
    }
    return length;
}

struct ExpectedRequest {
    FrameReadStatus status;
    std::uint32_t announcedLength = 0;
    std::string_view body;
};

// What a request frame at the front of a complete stream must read as.
ExpectedRequest expectedRequest(std::string_view stream, std::size_t maximumLength) {
    if (stream.empty()) {
        return {FrameReadStatus::endOfStream, 0, {}};
    }
    if (stream.size() < lengthFieldSize) {
        return {FrameReadStatus::failed, 0, {}};
    }
    const std::uint32_t length = lengthAt(stream);
    if (length > maximumLength) {
        return {FrameReadStatus::tooLarge, length, {}};
    }
    if (stream.size() - lengthFieldSize < length) {
        return {FrameReadStatus::failed, length, {}};
    }
    return {FrameReadStatus::frame, length, stream.substr(lengthFieldSize, length)};
}

void readRequests(std::string_view stream, std::size_t maximumLength) {
    const FileDescriptor socket = readableStream(stream);
    for (;;) {
        const FrameReadResult read = readRequestFrame(socket.get(), maximumLength, stall);
        const ExpectedRequest expected = expectedRequest(stream, maximumLength);
        check(read.body.size() <= maximumLength, "a request body never exceeds the maximum");
        check(read.status == expected.status, "a request frame reads with the expected status");
        check(read.announcedLength == expected.announcedLength,
              "a request frame reports the length it announced");
        check(read.body.view() == expected.body, "a request body is exactly the bytes sent");
        if (read.status != FrameReadStatus::frame) {
            return;
        }
        stream.remove_prefix(lengthFieldSize + expected.body.size());
    }
}

struct ExpectedReply {
    std::optional<Error> failure;
    ReplyKind kind = ReplyKind::none;
    std::string_view bytes;
    std::size_t consumed = 0;
};

ExpectedReply failedReply(std::string domain, int code) {
    return {Error{std::move(domain), code, {}}, ReplyKind::none, {}, 0};
}

ExpectedReply failedReply(const ConnectorError& error) {
    return {error.toError(), ReplyKind::none, {}, 0};
}

// What a reply at the front of a complete stream must read as; a stream that ends early is a
// reset connection.
ExpectedReply expectedReply(std::string_view stream, std::size_t maximumLength) {
    if (stream.size() < lengthFieldSize) {
        return failedReply("POSIX", ECONNRESET);
    }
    const std::uint32_t length = lengthAt(stream);
    if (length == 0) {
        return failedReply(ConnectorError::invalidResponse());
    }
    const std::size_t byteCount = length - 1U;
    if (byteCount > maximumLength) {
        return failedReply(ConnectorError::responseTooLarge());
    }
    if (stream.size() == lengthFieldSize) {
        return failedReply("POSIX", ECONNRESET);
    }
    const auto kind = static_cast<std::uint8_t>(stream[lengthFieldSize]);
    if (kind > static_cast<std::uint8_t>(ReplyKind::error) || (kind == 0 && byteCount != 0)) {
        return failedReply(ConnectorError::invalidResponse());
    }
    if (stream.size() - lengthFieldSize - 1 < byteCount) {
        return failedReply("POSIX", ECONNRESET);
    }
    return {std::nullopt, static_cast<ReplyKind>(kind),
            stream.substr(lengthFieldSize + 1, byteCount), lengthFieldSize + 1 + byteCount};
}

void readReplies(std::string_view stream, std::size_t maximumLength) {
    const FileDescriptor socket = readableStream(stream);
    for (;;) {
        const auto reply = readReplyFrame(socket.get(), maximumLength, stall);
        const ExpectedReply expected = expectedReply(stream, maximumLength);
        if (expected.failure) {
            check(!reply && reply.error().domain == expected.failure->domain &&
                      reply.error().code == expected.failure->code,
                  "a reply fails with the expected error");
            return;
        }
        check(reply.has_value(), "a well-formed reply reads");
        check(reply->bytes.size() <= maximumLength, "a reply never exceeds the maximum");
        check(reply->kind == expected.kind && reply->bytes.view() == expected.bytes,
              "a reply is exactly its kind and the bytes sent");
        stream.remove_prefix(expected.consumed);
    }
}

} // namespace
} // namespace ondrik

// One byte chooses requests or replies, two give the maximum length, the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondrik;
    constexpr std::size_t headerSize = 3;
    if (size < headerSize || size - headerSize > maximumStreamLength) {
        return 0;
    }
    const bool replies = (data[0] & 1) != 0;
    const std::size_t maximumLength = (std::size_t{data[1]} << 8) | data[2];
    const std::string_view stream = fuzz::textOf(data + headerSize, size - headerSize);
    if (replies) {
        readReplies(stream, maximumLength);
    } else {
        readRequests(stream, maximumLength);
    }
    return 0;
}
