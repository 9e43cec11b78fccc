/*
 * Tests the framing that connector and client speak over a stream socket, in both directions. A
 * request is a four-byte length and its body; a reply puts a kind byte between the two and counts
 * it in the length. Most tests join two descriptors with socketpair, let the codec or raw bytes
 * fill one end, and read the other with the codec. The remaining ones cover who may send, how
 * request memory is shared through RequestByteBudget, and what a reader reports when its peer
 * stops, closes or lies about a length.
 */
#include "platform/FileDescriptor.h"
#include "protocol/ConnectorError.h"
#include "service/ConnectorFrameCodec.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace ondrik {
namespace {

// Stall limit for calls that should finish well before it, so a slow machine does not fail them.
constexpr std::chrono::milliseconds generous{10'000};
// Used where a test expects the limit to run out. It is the time each such case really waits, so
// it is kept small.
constexpr std::chrono::milliseconds shortStall{50};

// The socket ends are alike, and the names only give the roles. Tests unpack the pair as [server,
// client], so the order of the members matters.
struct ConnectedPair {
    FileDescriptor server;
    FileDescriptor client;
};

ConnectedPair connectedPair() {
    // Starting from -1 keeps a failed socketpair from handing out descriptor 0 as if it were a
    // socket.
    std::array<int, 2> ends{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// As the listener's connections are: the kernel names the writer of every byte.
// As the listener's sockets: the writer's pidfd comes along where the kernel has SO_PASSPIDFD.
ConnectedPair credentialPassingPair() {
    ConnectedPair pair = connectedPair();
    const int on = 1;
    // The call that uses this option goes unchecked, since a kernel without it refuses the option
    // and the tests can then go on with the credentials alone.
    constexpr int passPidfdOption = 76;
    // Set before a test writes, because the kernel attaches the credentials to the bytes as they
    // are sent.
    EXPECT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ::setsockopt(pair.server.get(), SOL_SOCKET, passPidfdOption, &on, sizeof on);
    return pair;
}

// This process as a connection's admitted client.
struct Self {
    // Must stay above sender: members are initialised in declaration order, and sender reads this
    // descriptor.
    FileDescriptor pidfd = FileDescriptor::ofProcess(::getpid());
    FrameTransfer::Sender sender = FrameTransfer::Sender::of(::getpid(), pidfd.get());
};

// Returns an owning copy, so the result may outlive the text it was made from.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Most significant byte first, whatever the host's byte order. For example 4 gives 0 0 0 4, and
// 100'663'297, which is 0x06000001, gives 6 0 0 1.
std::vector<std::uint8_t> lengthField(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::vector<std::uint8_t> concatenated(std::vector<std::uint8_t> first,
                                       const std::vector<std::uint8_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Sends in one call with no reader running, so the bytes have to fit in the socket buffer; the
// largest use is 100,004 bytes. A failed assertion leaves only this helper, and the calling test
// goes on.
void sendRaw(int descriptor, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Takes up to 64 waiting bytes off the socket without blocking. Nothing waiting, a closed peer and
// an error all give an empty string.
std::string pendingText(int descriptor) {
    std::array<char, 64> buffer{};
    const ssize_t count = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
    return count > 0 ? std::string(buffer.data(), static_cast<std::size_t>(count)) : std::string();
}

// A frame from this process, from a forked copy of it, or begun by one and finished by the
// other; only the required sender's own bytes make a frame.
TEST(FrameCodecTest, OnlyTheRequiredSenderCanSpeak) {
    const struct {
        const char* name;
        bool headerByChild;
        bool bodyByChild;
        FrameReadStatus expected;
    } cases[] = {
        {"all ours", false, false, FrameReadStatus::frame},
        {"all the child's", true, true, FrameReadStatus::foreignSender},
        {"body by the child", false, true, FrameReadStatus::foreignSender},
    };
    const std::vector<std::uint8_t> body = bytesOf("{}");
    // Made before any fork, so it names the parent, which is the one sender the reads below
    // accept.
    const Self self;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const ConnectedPair pair = credentialPassingPair();
        const auto write = [&](bool byChild, const std::vector<std::uint8_t>& bytes) {
            if (!byChild) {
                sendRaw(pair.client.get(), bytes);
                return;
            }
            // The child inherits the same socket, so the descriptor is identical and only the
            // writing process differs. It ends with _exit so that it runs no destructors or test
            // framework code copied from the parent.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const bool sent = ::send(pair.client.get(), bytes.data(), bytes.size(),
                                         MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
                ::_exit(sent ? 0 : 1);
            }
            int status = 0;
            // Waiting does more than reap the child: it makes sure its bytes are queued before the
            // next piece is written, so header and body keep their order.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        };
        write(testCase.headerByChild, lengthField(static_cast<std::uint32_t>(body.size())));
        write(testCase.bodyByChild, body);
        // The body is only two bytes, so the limit of 1024 plays no part and the sender alone
        // decides the outcome.
        const FrameReadResult read =
            readRequestFrame(pair.server.get(), 1024, generous, &self.sender);
        EXPECT_EQ(read.status, testCase.expected);
    }
}

// The frame itself is valid and comes from the required sender; only the attached descriptor makes
// it unacceptable. It is reported with the same status as a foreign sender.
TEST(FrameCodecTest, DescriptorsSentAlongAreRefusedAndNeverReceived) {
    const ConnectedPair pair = credentialPassingPair();
    const Self self;
    const std::vector<std::uint8_t> frame = concatenated(lengthField(2), bytesOf("{}"));
    // iovec has no const form, but sendmsg only reads from the buffer.
    iovec vector{const_cast<std::uint8_t*>(frame.data()), frame.size()};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE includes the trailing
    // padding and sizes the buffer, while CMSG_LEN below leaves it out and gives the length of the
    // one message.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = pair.client.get();
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
    ASSERT_EQ(::sendmsg(pair.client.get(), &message, MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    // dup returns the lowest free number, so asking before and after the read shows whether a
    // descriptor was left open. If 7 is free now and the read kept one, it would take 7 and the
    // second dup would give 8. This is done after sendmsg so that only the read lies between.
    const int nextFree = ::dup(0);
    ::close(nextFree);

    EXPECT_EQ(readRequestFrame(pair.server.get(), 1024, generous, &self.sender).status,
              FrameReadStatus::foreignSender);
    const int afterRead = ::dup(0);
    ::close(afterRead);
    EXPECT_EQ(afterRead, nextFree) << "a descriptor was installed";
}

TEST(FrameCodecTest, RequestFramesRoundTrip) {
    for (const std::string body : {"", "{\"protocolVersion\":2,\"operation\":\"status\"}"}) {
        SCOPED_TRACE(body);
        // One thread can write and then read, since these frames are small enough to wait in the
        // socket buffer.
        auto [server, client] = connectedPair();
        ASSERT_TRUE(writeRequestFrame(client.get(), bytesOf(body), generous));
        const FrameReadResult read =
            readRequestFrame(server.get(), ConnectorLimits::requestBytes, generous);
        EXPECT_EQ(read.status, FrameReadStatus::frame);
        EXPECT_EQ(read.announcedLength, body.size());
        EXPECT_EQ(read.body.view(), body);
    }
}

TEST(FrameCodecTest, ABodyLargerThanTheSocketBufferCrossesInPieces) {
    const ConnectedPair pair = connectedPair();
    const std::vector<std::uint8_t> body(std::size_t{4} * 1024 * 1024, 0x5A);
    // The body is 4,194,304 bytes, more than a default socket buffer takes, so the write can
    // finish only while another thread reads.
    std::thread writer([&pair, &body] {
        EXPECT_TRUE(writeReplyFrame(pair.client.get(), ReplyKind::response, body, generous));
    });
    // The maximum equals the body size although the announced length is one higher for the kind
    // byte, so the limit applies to the bytes after the kind.
    const auto reply = readReplyFrame(pair.server.get(), body.size(), generous);
    // Joined before the assertion, because leaving the test with a thread still joinable would
    // terminate the process.
    writer.join();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->kind, ReplyKind::response);
    EXPECT_TRUE(std::ranges::equal(reply->bytes.span(), body));
}

// Replies go from server to client, the opposite way to requests. The error case carries a real
// error object, and the bytes read back no longer include the kind.
TEST(FrameCodecTest, EachReplyKindRoundTrips) {
    const SecureBytes error = errorObject(ConnectorError::requestTooLarge().toError());
    const struct {
        ReplyKind kind;
        std::string bytes;
    } cases[] = {{ReplyKind::none, ""},
                 {ReplyKind::response, "{\"protocolVersion\":2,\"ok\":true}"},
                 {ReplyKind::error, std::string(error.view())}};
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.kind));
        auto [server, client] = connectedPair();
        ASSERT_TRUE(writeReplyFrame(server.get(), test.kind, bytesOf(test.bytes), generous));
        const auto reply =
            readReplyFrame(client.get(), ondrik::ConnectorLimits::responseBytes, generous);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->kind, test.kind);
        EXPECT_EQ(reply->bytes.view(), test.bytes);
    }
}

TEST(FrameCodecTest, AReplyIsItsLengthThenItsKindThenItsBytes) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(writeReplyFrame(server.get(), ReplyKind::error, bytesOf("abc"), generous));
    // The length 4 counts the kind byte and three letters, and the 2 is the error kind. The
    // explicit size of 8 is needed because the text starts with zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(pendingText(client.get()), std::string("\0\0\0\4\2abc", 8));
}

TEST(FrameCodecTest, TheErrorObjectCarriesDomainCodeDescriptionAndErrorCode) {
    const SecureBytes json = errorObject(ConnectorError::requestTooLarge().toError());
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(json.view()),
              nlohmann::json({{"domain", "ConnectorError"},
                              {"code", 3},
                              {"description", "The connector request exceeds the size limit."},
                              {"errorCode", "connector.error.request_too_large"}}));
    // An error from another domain keeps its own domain, code and text but gets the general
    // gnupg_failed errorCode. The text also checks that UTF-8 and quotes survive the encoding.
    const SecureBytes uncoded = errorObject(Error{"Other", 1, "Zu gro\xC3\x9F \"x\""});
    EXPECT_EQ(nlohmann::json::parse(uncoded.view()),
              nlohmann::json({{"domain", "Other"},
                              {"code", 1},
                              {"description", "Zu gro\xC3\x9F \"x\""},
                              {"errorCode", "connector.error.gnupg_failed"}}));
}

TEST(FrameCodecTest, AnAnnouncedLengthAboveTheMaximumIsRefusedBeforeTheBodyIsRead) {
    auto [server, client] = connectedPair();
    sendRaw(client.get(), concatenated(lengthField(100'663'297), bytesOf("body")));
    const FrameReadResult read =
        readRequestFrame(server.get(), ConnectorLimits::requestBytes, generous);
    EXPECT_EQ(read.status, FrameReadStatus::tooLarge);
    EXPECT_EQ(read.announcedLength, 100'663'297U);
    EXPECT_TRUE(read.body.empty());
    // The body is still waiting in the socket, which shows that the reader took the four length
    // bytes and nothing more.
    EXPECT_EQ(pendingText(server.get()), "body");
}

// A frame takes its announced length from the shared budget before any of its body is read and
// gives it back once the result is gone; one that finds no room waits, unread, within its stall
// limit, and is refused holding nothing when none comes.
TEST(FrameCodecTest, RequestFramesTakeTheirLengthFromTheBudgetOrWaitForRoom) {
    // 163,840 bytes in all: room for one body of 100,000 bytes but not for two, which would need
    // 200,000.
    RequestByteBudget budget(std::size_t{160} * 1024);
    {
        auto [server, client] = connectedPair();
        // Announces 100,000,000 bytes, more than the whole budget, so waiting cannot help and the
        // short limit runs out. The status is overBudget and not tooLarge, so the length itself
        // was within the request limit.
        sendRaw(client.get(),
                concatenated(lengthField(100'000'000), std::vector<std::uint8_t>(100'000, 'x')));
        const FrameReadResult refused = readRequestFrame(
            server.get(), ConnectorLimits::requestBytes, shortStall, nullptr, &budget);
        EXPECT_EQ(refused.status, FrameReadStatus::overBudget);
        EXPECT_TRUE(refused.body.empty());
        EXPECT_EQ(budget.used(), 0U);
    }
    {
        auto [server, client] = connectedPair();
        const std::string body(100'000, 'y');
        ASSERT_TRUE(writeRequestFrame(client.get(), bytesOf(body), generous));
        // Held by pointer so that the result, and with it its share of the budget, can be released
        // at a chosen moment before the scope ends.
        auto first = std::make_unique<FrameReadResult>(readRequestFrame(
            server.get(), ConnectorLimits::requestBytes, generous, nullptr, &budget));
        ASSERT_EQ(first->status, FrameReadStatus::frame);
        EXPECT_EQ(budget.used(), body.size());

        auto [otherServer, otherClient] = connectedPair();
        ASSERT_TRUE(writeRequestFrame(otherClient.get(), bytesOf(body), generous));
        // Has to run on its own thread, since the read can get its 100,000 bytes only once the
        // first result is released here.
        std::thread second([&, server = otherServer.get()] {
            const FrameReadResult read =
                readRequestFrame(server, ConnectorLimits::requestBytes, generous, nullptr, &budget);
            EXPECT_EQ(read.status, FrameReadStatus::frame);
            EXPECT_EQ(read.body.view(), body);
        });
        // Frees the first 100,000 bytes. It makes no difference whether the second read is already
        // waiting by then or starts later, as it succeeds either way.
        first.reset();
        second.join();
    }
    // The second result died with its thread's function, so its share is back as well.
    EXPECT_EQ(budget.used(), 0U);
}

// Holds within the small size may use the room kept for them; larger ones share the rest.
TEST(FrameCodecTest, RoomKeptForSmallRequestsIsNeverTakenByLargeOnes) {
    const struct {
        const char* name;
        std::vector<std::size_t> held;
        std::size_t next;
        bool granted;
    } cases[] = {
        {"a large one within the large share", {}, 60, true},
        {"a large one beyond it", {}, 61, false},
        {"a small one beside a full large share", {60}, 2, true},
        {"small ones filling the kept room", {60, 2, 2, 2, 2, 2}, 2, false},
        {"a large one beside small ones", {2, 2}, 60, true},
        {"a large one beside small ones beyond the whole",
         {2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         60,
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A total of 70, where requests up to 2 count as small and 10 are kept for them, leaving
        // 60 for large ones. So 60 fits and 61 does not. With 60 and five small ones the total is
        // full at 70 and another 2 is refused; ten small ones hold 20, and 60 more would make 80.
        RequestByteBudget budget(70, 2, 10);
        // Declared after the budget so that the holds, which were given a pointer to it, are
        // destroyed first.
        std::vector<RequestByteBudget::Hold> holds;
        for (const std::size_t size : testCase.held) {
            ASSERT_TRUE(holds.emplace_back(&budget).growTo(size));
        }
        RequestByteBudget::Hold next(&budget);
        EXPECT_EQ(next.growTo(testCase.next), testCase.granted);
    }
}

TEST(FrameCodecTest, TheConnectorSpeaksFirstWithAReadyFrame) {
    auto [server, client] = connectedPair();
    ASSERT_TRUE(writeReadyFrame(server.get(), generous));
    EXPECT_TRUE(readReadyFrame(client.get(), generous));
    // Reading the ready frame must leave nothing behind, or the reply that follows would be read
    // from the wrong place.
    EXPECT_EQ(pendingText(client.get()), "");

    ASSERT_TRUE(writeReplyFrame(server.get(), ReplyKind::response, bytesOf("{}"), generous));
    // A well-formed reply of another kind is not taken for readiness.
    const auto notReady = readReadyFrame(client.get(), generous);
    ASSERT_FALSE(notReady);
    EXPECT_EQ(notReady.error(), ConnectorError::invalidResponse().toError());

    server.reset();
    const auto closed = readReadyFrame(client.get(), generous);
    ASSERT_FALSE(closed);
    // A closed peer shows up as a plain end of stream, which the codec reports as ECONNRESET so
    // that callers can tell it from a malformed frame.
    EXPECT_EQ(closed.error().code, ECONNRESET);
}

TEST(FrameCodecTest, AnAnnouncedLengthOfExactlyTheMaximumIsAccepted) {
    auto [server, client] = connectedPair();
    // Only the length is sent. Running into the stall limit, and not getting tooLarge, shows that
    // the length was accepted and the reader went on to wait for the body.
    sendRaw(client.get(), lengthField(ConnectorLimits::requestBytes));
    const FrameReadResult read =
        readRequestFrame(server.get(), ConnectorLimits::requestBytes, shortStall);
    EXPECT_EQ(read.status, FrameReadStatus::timedOut);
    EXPECT_EQ(read.announcedLength, ConnectorLimits::requestBytes);
}

// An end before the first byte is a normal close. After 2 of the 4 length bytes, or 3 of the 10
// body bytes, the same close is a failure, while a silent peer that stays connected leads to a
// timeout.
TEST(FrameCodecTest, AnInterruptedRequestEndsAsItsPeerLeftIt) {
    const auto halfHeader = std::vector<std::uint8_t>{0, 0};
    const auto halfBody = concatenated(lengthField(10), bytesOf("abc"));
    const struct {
        const char* name;
        std::vector<std::uint8_t> sent;
        bool peerCloses;
        FrameReadStatus expected;
    } cases[] = {
        {"closed before anything", {}, true, FrameReadStatus::endOfStream},
        {"closed mid-header", halfHeader, true, FrameReadStatus::failed},
        {"closed mid-body", halfBody, true, FrameReadStatus::failed},
        {"silent mid-header", halfHeader, false, FrameReadStatus::timedOut},
        {"silent mid-body", halfBody, false, FrameReadStatus::timedOut},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto [server, client] = connectedPair();
        if (!test.sent.empty()) {
            sendRaw(client.get(), test.sent);
        }
        if (test.peerCloses) {
            // Bytes already sent stay readable after the close, so the reader meets the partial
            // frame first and the end of the stream after it.
            client.reset();
        }
        const FrameReadResult read =
            readRequestFrame(server.get(), ConnectorLimits::requestBytes, shortStall);
        EXPECT_EQ(read.status, test.expected);
        // A part of a body that did arrive is not handed out.
        EXPECT_TRUE(read.body.empty());
    }
}

TEST(FrameCodecTest, MalformedOrOversizedRepliesAreRefused) {
    const Error invalid = ConnectorError::invalidResponse().toError();
    // Read with a maximum of 4. A zero length leaves no room for the kind byte. A length of 6
    // means the kind and 5 bytes, one too many, and it is refused although only the kind was sent,
    // so the reader does not wait for the rest.
    const struct {
        const char* name;
        std::vector<std::uint8_t> sent;
        Error expected;
    } cases[] = {
        {"zero length", lengthField(0), invalid},
        {"unknown kind", concatenated(lengthField(1), {7}), invalid},
        {"kind none with bytes", concatenated(lengthField(2), {0, 'x'}), invalid},
        {"too long", concatenated(lengthField(6), {1}),
         ConnectorError::responseTooLarge().toError()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto [server, client] = connectedPair();
        sendRaw(server.get(), test.sent);
        const auto reply = readReplyFrame(client.get(), 4, generous);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), test.expected);
    }
}

TEST(FrameCodecTest, AReplyThatStopsHalfwayTimesOut) {
    auto [server, client] = connectedPair();
    // The length 5 promises the kind and four bytes, but only one of the four arrives and the peer
    // stays open.
    sendRaw(server.get(), concatenated(lengthField(5), {1, 'a'}));
    const auto reply =
        readReplyFrame(client.get(), ondrik::ConnectorLimits::responseBytes, shortStall);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ETIMEDOUT);
}

TEST(FrameCodecTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
    struct sigaction defaultAction = {};
    // The default action of SIGPIPE ends the process. Setting it here means a write that raised
    // the signal would stop the run, and could not pass merely because the signal was being
    // ignored.
    defaultAction.sa_handler = SIG_DFL;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);
    auto [server, client] = connectedPair();
    client.reset();
    EXPECT_FALSE(writeReplyFrame(server.get(), ReplyKind::response, bytesOf("late"), generous));
    EXPECT_FALSE(writeRequestFrame(server.get(), bytesOf("late"), generous));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
} // namespace ondrik
