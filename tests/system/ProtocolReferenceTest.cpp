/*
 * Checks the protocol document against the connector's code and behaviour. One test compares its
 * tables with the names, meanings and limits in the code, and one runs its hexadecimal frames
 * through the frame codec in both directions. Another fixes the matching rule for example replies,
 * which the last test relies on when it sends the documented requests to a running connector. That
 * replay keeps the order of the document, because a value captured from one reply can be filled
 * into a later request.
 */
#include "ProtocolReference.h"

#include "ReplyPattern.h"
#include "RunningConnector.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/ConnectorLimits.h"
#include "protocol/ConnectorOperation.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"
#include "protocol/ProtocolVersions.h"
#include "service/ConnectorFrameCodec.h"

#include <array>
#include <gtest/gtest.h>
#include <ranges>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using ondrik::testing::ExampleBindings;
using ondrik::testing::ExampleExchange;
using ondrik::testing::FencedBlock;
using ondrik::testing::ProtocolReference;

// The document is parsed once, on the first call. If it cannot be read, each call records a
// failure and hands out a reference made from /dev/null, which has no blocks and no rows, so
// callers need no check of their own.
const ProtocolReference& reference() {
    static const std::optional<ProtocolReference> loaded =
        ProtocolReference::load(ONDRIK_PROTOCOL_REFERENCE);
    if (!loaded) {
        ADD_FAILURE() << "cannot read " << ONDRIK_PROTOCOL_REFERENCE;
        static const ProtocolReference empty = *ProtocolReference::load("/dev/null");
        return empty;
    }
    return *loaded;
}

// Every operation of the protocol's table.
const auto operationNames = ondrik::ConnectorOperations::all() |
                            std::views::transform(&ondrik::ConnectorOperationInfo::name);

// The union of version 1, the version 2 base and the lifecycle names. All eight lifecycle flags
// are set, so the names they switch on are asked for together; a name in several sets counts once.
ondrik::CapabilitySet capabilityNames() {
    ondrik::CapabilitySet names = ondrik::ProtocolVersions::version1Capabilities();
    const auto& base = ondrik::ProtocolVersions::version2BaseCapabilities();
    names.insert(base.begin(), base.end());
    const ondrik::GPGConnectorLifecycleCapabilities everything{true, true, true, true,
                                                               true, true, true, true};
    const auto lifecycle = ondrik::ProtocolVersions::lifecycleCapabilityNames(everything);
    names.insert(lifecycle.begin(), lifecycle.end());
    return names;
}

// Every limit by its name in the code and the value the reference must give it.
std::vector<std::pair<std::string, std::string>> limits() {
    using namespace ondrik::ConnectorLimits;
    // Kept by hand: a limit is compared with the document only if it has an entry here.
    return {
        {"requestBytes", std::to_string(requestBytes)},
        {"responseBytes", std::to_string(responseBytes)},
        {"outputBytes", std::to_string(outputBytes)},
        {"payloadBytes", std::to_string(payloadBytes)},
        {"admissionSeconds", std::to_string(admissionSeconds)},
        {"frameStallSeconds", std::to_string(frameStallSeconds)},
        {"replyWriteSeconds", std::to_string(replyWriteSeconds)},
        {"openConnections", std::to_string(openConnections)},
        {"admissionsAtOnce", std::to_string(admissionsAtOnce)},
        {"requestBytesInFlight", std::to_string(requestBytesInFlight)},
        {"smallRequestBytes", std::to_string(smallRequestBytes)},
        {"smallRequestRoom", std::to_string(smallRequestRoom)},
        {"operationSeconds", std::to_string(operationSeconds)},
        {"recipients", std::to_string(recipients)},
        {"requiredCapabilities", std::to_string(requiredCapabilities)},
        {"capabilityNameBytes", std::to_string(capabilityNameBytes)},
        {"minimumTokenBytes", std::to_string(minimumTokenBytes)},
        {"maximumTokenBytes", std::to_string(maximumTokenBytes)},
        {"confirmationSeconds", std::to_string(confirmationSeconds)},
        {"pendingConfirmations", std::to_string(pendingConfirmations)},
    };
}

// The row whose first cell is `name`; empty when there is none.
std::vector<std::string> rowNamed(const std::vector<std::vector<std::string>>& rows,
                                  const std::string& name) {
    // tableRows() returns no row without cells, so front() is valid. A cell that is not in
    // backticks gives nullopt, which equals no name.
    for (const auto& row : rows) {
        if (ondrik::testing::codeName(row.front()) == name) {
            return row;
        }
    }
    return {};
}

// The checks go from the code to the document; the operation mapping is also checked backwards. A
// missing row is recorded and skipped, so one run can list several gaps.
TEST(ProtocolReferenceTest, NamesEveryOperationCapabilityErrorCodeAndLimitOfTheCode) {
    const auto capabilityRows = reference().tableRows("Capability");
    for (const std::string& capability : capabilityNames()) {
        EXPECT_FALSE(rowNamed(capabilityRows, capability).empty()) << capability;
    }
    for (const std::string_view operation : operationNames) {
        const auto row = rowNamed(capabilityRows,
                                  ondrik::ProtocolVersions::capabilityNameForOperation(operation));
        if (row.size() < 2) {
            ADD_FAILURE() << "no capability row for " << operation;
            continue;
        }
        EXPECT_EQ(ondrik::testing::codeName(row[1]), operation);
    }
    // The other way round too: the reference maps no operation to another capability.
    for (const auto& row : capabilityRows) {
        // A capability whose second cell holds no name in backticks stands for no operation and is
        // passed over.
        const auto operation = row.size() < 2 ? std::nullopt : ondrik::testing::codeName(row[1]);
        if (operation) {
            EXPECT_EQ(ondrik::testing::codeName(row[0]),
                      ondrik::ProtocolVersions::capabilityNameForOperation(*operation));
        }
    }

    std::set<std::string> exemplified;
    for (const FencedBlock& block : reference().blocks("json", "request")) {
        // Parsing without exceptions turns bad JSON into a discarded value, which is_object()
        // rejects, so a broken example adds no operation.
        const json request = json::parse(block.text, nullptr, false);
        for (const char* member : {"operation", "confirmationOperation"}) {
            if (request.is_object() && request.contains(member) && request[member].is_string()) {
                exemplified.insert(request[member].get<std::string>());
            }
        }
    }
    for (const std::string_view operation : operationNames) {
        EXPECT_TRUE(exemplified.contains(std::string(operation))) << "no example of " << operation;
    }

    const auto errorRows = reference().tableRows("errorCode");
    for (const auto& code : ondrik::ConnectorErrorCodes::all()) {
        const auto row = rowNamed(errorRows, std::string(code.name));
        if (row.size() < 2) {
            ADD_FAILURE() << "no row for " << code.name;
            continue;
        }
        // The document must repeat the meaning word for word; only the spaces around the cell are
        // dropped.
        EXPECT_EQ(row[1], code.meaning);
    }

    const auto limitRows = reference().tableRows("Limit");
    for (const auto& [name, value] : limits()) {
        const auto row = rowNamed(limitRows, name);
        if (row.size() < 2) {
            ADD_FAILURE() << "no row for " << name;
            continue;
        }
        // A remark in parentheses may follow the number. For a value of 30 both "30" and "30
        // (seconds)" pass, while "300" does not.
        EXPECT_TRUE(row[1] == value || row[1].starts_with(value + " (")) << name << ": " << row[1];
    }
}

// A connected pair of sockets, closed at scope exit.
class SocketPair {
public:
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_.data()), 0);
    }
    ~SocketPair() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int writer() const { return ends_[0]; }
    int reader() const { return ends_[1]; }

    // Nothing reads while this sends, so a frame has to fit into the socket's buffer or the call
    // blocks.
    void send(const std::string& bytes) const {
        EXPECT_EQ(::send(writer(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Whatever waits to be read, without waiting for more.
    std::string pending() const {
        std::string bytes;
        std::array<char, 4096> buffer{};
        // Stops at -1, when the queue is empty, and at 0, when the other end is closed.
        for (ssize_t count = ::recv(reader(), buffer.data(), buffer.size(), MSG_DONTWAIT);
             count > 0; count = ::recv(reader(), buffer.data(), buffer.size(), MSG_DONTWAIT)) {
            bytes.append(buffer.data(), static_cast<std::size_t>(count));
        }
        return bytes;
    }

private:
    std::array<int, 2> ends_{-1, -1};
};

constexpr auto codecTimeout = std::chrono::seconds(5);

// The span borrows the string's bytes, so the string must outlive its use.
std::span<const std::uint8_t> spanOf(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Takes the bytes through the reader, the request decoder and the writer, and expects the same
// bytes at the end. A failed ASSERT leaves only this helper, so the caller goes on to its next
// example.
void expectRequestFrame(const std::string& frame) {
    const SocketPair read;
    read.send(frame);
    const auto result = ondrik::readRequestFrame(
        read.reader(), ondrik::ConnectorLimits::requestBytes, codecTimeout);
    ASSERT_EQ(result.status, ondrik::FrameReadStatus::frame);
    EXPECT_EQ(read.pending(), "") << "bytes after the frame";
    EXPECT_TRUE(ondrik::GPGConnectorRequest::decode(result.body.span()));

    const SocketPair written;
    ASSERT_TRUE(ondrik::writeRequestFrame(written.writer(), result.body.span(), codecTimeout));
    EXPECT_EQ(written.pending(), frame);
}

// Byte 4 of the frame is its kind and the payload starts at byte 5, so five bytes are the shortest
// frame, with an empty payload. The kind decides which reader and which payload check apply; the
// bytes must then come out of the writer unchanged.
void expectReplyFrame(const std::string& frame) {
    ASSERT_GE(frame.size(), 5U);
    const auto kind = static_cast<ondrik::ReplyKind>(frame[4]);
    const std::string payload = frame.substr(5);
    const SocketPair read;
    read.send(frame);
    if (kind == ondrik::ReplyKind::ready) {
        EXPECT_TRUE(ondrik::readReadyFrame(read.reader(), codecTimeout));
    } else {
        const auto reply = ondrik::readReplyFrame(
            read.reader(), ondrik::ConnectorLimits::responseBytes, codecTimeout);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->kind, kind);
        EXPECT_EQ(reply->bytes.view(), payload);
    }
    EXPECT_EQ(read.pending(), "") << "bytes after the frame";
    if (kind == ondrik::ReplyKind::response) {
        EXPECT_TRUE(ondrik::GPGConnectorResponse::decode(spanOf(payload)));
    }
    if (kind == ondrik::ReplyKind::error) {
        EXPECT_TRUE(json::parse(payload, nullptr, false).is_object()) << "no error object";
    }

    const SocketPair written;
    ASSERT_TRUE(ondrik::writeReplyFrame(written.writer(), kind, spanOf(payload), codecTimeout));
    EXPECT_EQ(written.pending(), frame);
}

TEST(ProtocolReferenceTest, ByteExamplesAreFramesAsTheConnectorWritesAndReadsThem) {
    const auto requests = reference().blocks("hex", "request-frame");
    const auto replies = reference().blocks("hex", "reply-frame");
    // Without these two checks a document that lost its examples, or changed their role names,
    // would pass with nothing compared.
    EXPECT_FALSE(requests.empty());
    EXPECT_FALSE(replies.empty());
    for (const FencedBlock& block : requests) {
        SCOPED_TRACE("request frame at line " + std::to_string(block.line));
        const auto frame = ondrik::testing::hexBytes(block.text);
        ASSERT_TRUE(frame);
        expectRequestFrame(*frame);
    }
    for (const FencedBlock& block : replies) {
        SCOPED_TRACE("reply frame at line " + std::to_string(block.line));
        const auto frame = ondrik::testing::hexBytes(block.text);
        ASSERT_TRUE(frame);
        expectReplyFrame(*frame);
    }
}

struct Case {
    const char* name;
    const char* pattern;
    const char* reply;
    bool matches;
};

// The rule the replay below relies on, each way it can refuse a reply.
TEST(ProtocolReferenceTest, AnExampleReplyMatchesOnlyWhatItShows) {
    // The cases pin where extra members are allowed: protocolVersion and capabilities may be
    // missing from the pattern of a successful reply at its top level, but protocolVersion may not
    // be missing from a failure or from a nested object. An extra data member is refused as well.
    const std::array<Case, 8> cases{{
        {"placeholders", R"({"ok":true,"keys":[{"fingerprint":"<fingerprint>","date":"<date>"}]})",
         R"({"ok":true,"keys":[{"fingerprint":"0123456789ABCDEF0123456789ABCDEF01234567","date":1.5}]})",
         true},
        {"envelope left out", R"({"ok":true})",
         R"({"ok":true,"protocolVersion":2,"capabilities":[]})", true},
        {"another member", R"({"ok":true})", R"({"ok":true,"data":"AA=="})", false},
        {"failure shown whole", R"({"ok":false})", R"({"ok":false,"protocolVersion":2})", false},
        {"missing member", R"({"ok":true,"data":"<base64>"})", R"({"ok":true})", false},
        {"wrong kind", R"({"ok":true,"data":"<base64>"})", R"({"ok":true,"data":"a b"})", false},
        {"nested extra", R"({"ok":true,"keys":[{}]})",
         R"({"ok":true,"keys":[{"protocolVersion":2}]})", false},
        {"bound differently", R"({"ok":true,"fingerprint":"<fingerprint:alice>"})",
         R"({"ok":true,"fingerprint":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})", false},
    }};
    for (const Case& example : cases) {
        // Made anew for each case, because match() can add to the bindings it is given.
        ExampleBindings bindings{{"fingerprint:alice", "0123456789ABCDEF0123456789ABCDEF01234567"}};
        const std::string fault = ondrik::testing::ReplyPattern::match(
            json::parse(example.pattern), json::parse(example.reply), bindings);
        EXPECT_EQ(fault.empty(), example.matches) << example.name << ": " << fault;
    }
    // An unbound token:a is not a mismatch: it takes the value from the reply and keeps it for
    // later requests.
    ExampleBindings captured;
    EXPECT_EQ(ondrik::testing::ReplyPattern::match(
                  json::parse(R"({"t":"<token:a>"})"),
                  json::parse(R"({"t":"0123456789abcdef0123456789abcdef"})"), captured),
              "");
    // One placeholder without a value is enough for a fault, here token:b. The next request, with
    // the bound name alone, also shows that placeholders inside arrays are filled.
    json request = json::parse(R"({"token":"<token:a>","other":["<token:b>"]})");
    EXPECT_NE(ondrik::testing::ReplyPattern::substitute(request, captured), "");
    request = json::parse(R"({"token":["<token:a>"]})");
    EXPECT_EQ(ondrik::testing::ReplyPattern::substitute(request, captured), "");
    EXPECT_EQ(request["token"][0], "0123456789abcdef0123456789abcdef");
}

// kind stays -1 when the client printed no answer, which equals neither kind the replay expects.
struct Reply {
    int kind = -1;
    json body;
};

// Through the signed frame client, as the main application would send it.
Reply replyTo(const ondrik::testing::RunningConnector& connector, const FencedBlock& request,
              const ExampleBindings& bindings) {
    std::vector<std::string> arguments;
    if (request.language == "json") {
        json body = json::parse(request.text, nullptr, false);
        EXPECT_FALSE(body.is_discarded()) << "the request is no JSON";
        const std::string fault = ondrik::testing::ReplyPattern::substitute(body, bindings);
        EXPECT_EQ(fault, "");
        arguments = {"call", body.dump()};
    } else {
        // Raw bytes can only be a frame's length alone, which the client announces.
        const auto bytes = ondrik::testing::hexBytes(request.text).value_or("");
        EXPECT_EQ(bytes.size(), 4U) << "a hex request is a length field";
        std::uint32_t length = 0;
        // The first byte is the highest: 00 10 00 01 gives 1048577. The cast keeps a byte of 0x80
        // or more from being sign-extended where char is signed, which would overwrite the higher
        // bits.
        for (const char byte : bytes) {
            length = (length << 8) | static_cast<std::uint8_t>(byte);
        }
        arguments = {"announce", std::to_string(length)};
    }
    const auto answered = connector.client(arguments).wait();
    // The client's first output line is the kind, a space and the JSON body: 1 {"ok":true} gives
    // kind 1. A line without a space counts as no answer; text before the space must be a number,
    // since stoi throws otherwise.
    const std::string line = answered.output.substr(0, answered.output.find('\n'));
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
        return {};
    }
    return {std::stoi(line.substr(0, space)), json::parse(line.substr(space + 1), nullptr, false)};
}

// Replays the document as one conversation with one connector. Its keys and the captured values
// carry over from exchange to exchange, so an example moved in the document can fail although its
// own text is unchanged.
TEST(ProtocolReferenceTest, EveryExampleExchangeIsAnsweredAsWritten) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for the connector's own mount namespace";
    }
    std::vector<std::string> faults;
    const std::vector<ExampleExchange> exchanges = reference().exchanges(faults);
    EXPECT_EQ(faults, std::vector<std::string>());
    ASSERT_FALSE(exchanges.empty());

    ondrik::testing::GnuPGTestHome home;
    const std::string alice = home.generateKey("Alice <alice@example.org>");
    // Bob's key is made in a second home, so the connector, which is started over the first,
    // begins without it; his public key reaches the examples as base64 text.
    ondrik::testing::GnuPGTestHome elsewhere;
    const std::string bob = elsewhere.generateKey("Bob <bob@example.org>");
    // A fingerprint here is 40 hexadecimal digits, and the key ID bound below is its last 16, from
    // position 24 on.
    ASSERT_EQ(alice.size(), 40U);
    ASSERT_EQ(bob.size(), 40U);
    ExampleBindings bindings{
        {"fingerprint:alice", alice},
        {"keyID:alice", alice.substr(24)},
        {"fingerprint:bob", bob},
        {"base64:bobPublicKey", ondrik::testing::base64(elsewhere.exportPublicKey(bob))},
        {"base64:aliceRevocation", ondrik::testing::base64(home.revocationCertificate(alice))},
    };
    // The new passphrase of the example that changes it.
    home.setPinentryAnswer("correct horse battery staple");

    // Declared after the home it works on, so it is destroyed first.
    ondrik::testing::RunningConnector connector(home);
    ASSERT_TRUE(connector.published());
    for (const ExampleExchange& exchange : exchanges) {
        SCOPED_TRACE("docs/protocol.md:" + std::to_string(exchange.request.line));
        const Reply reply = replyTo(connector, exchange.request, bindings);
        const int expectedKind = exchange.reply.role == "error-reply" ? 2 : 1;
        EXPECT_EQ(reply.kind, expectedKind) << reply.body.dump();
        const json pattern = json::parse(exchange.reply.text, nullptr, false);
        ASSERT_FALSE(pattern.is_discarded()) << "the reply is no JSON";
        EXPECT_EQ(ondrik::testing::ReplyPattern::match(pattern, reply.body, bindings), "")
            << reply.body.dump();
    }
    ondrik::testing::expectStopsCleanly(connector);
}

} // namespace
