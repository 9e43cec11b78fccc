/*
 * Runs the protocol's JSON records through decode and encode and pins the wire format on both
 * sides. Small helpers turn text into bytes, decode a request and list the keys of an encoded
 * record. The request tests cover absent fields, refused input, hostile nesting, the size limit
 * and a full round trip; the response tests then do the same for nested keys, other user IDs and
 * lifecycle flags. Refusals are checked by a part of their message, since the description has to
 * name the field at fault.
 */
#include "protocol/ConnectorLimits.h"
#include "protocol/GPGConnectorKey.h"
#include "protocol/GPGConnectorLifecycleCapabilities.h"
#include "protocol/GPGConnectorRequest.h"
#include "protocol/GPGConnectorResponse.h"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ondrik {
namespace {

// The span only points into the text, so the text must outlive the call that reads it. A temporary
// passed within one expression lives long enough.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<GPGConnectorRequest> decodeRequest(std::string_view text) {
    return GPGConnectorRequest::decode(bytesOf(text));
}

// Uses EXPECT because ASSERT can only be used in functions returning void. When encoding fails it
// returns an empty string, so the caller's own comparison fails as well instead of reading a
// missing value.
template <class Record> std::string encodedText(const Record& record) {
    auto encoded = record.encode();
    EXPECT_TRUE(encoded.has_value());
    return encoded ? std::string(encoded->view()) : std::string();
}

// The parsed object sorts its members by name, so the keys come back in alphabetical order and not
// in the order written.
std::vector<std::string> keysOf(const std::string& json) {
    std::vector<std::string> keys;
    const auto object = nlohmann::json::parse(json);
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

TEST(RequestDecodingTest, MinimalRequestLeavesEveryOtherFieldAbsent) {
    const auto request = decodeRequest(R"({"protocolVersion":2,"operation":"status"})");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(request->protocolVersion, 2);
    EXPECT_EQ(request->operation, "status");
    // Re-encoding writes only the two keys: every optional field stayed absent.
    EXPECT_EQ(encodedText(*request), R"({"protocolVersion":2,"operation":"status"})");
}

TEST(RequestDecodingTest, NullAndUnknownKeysReadAsAbsent) {
    // The unknown member has to be skipped whole, nested list and object included, for
    // protocolVersion after it to be found. The members also show that operation may come first.
    const auto request = decodeRequest(
        R"({"operation":"sign","data":null,"armor":null,"future":{"x":[1,2,{"y":null}]},)"
        R"("protocolVersion":1})");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_FALSE(request->data.has_value());
    EXPECT_FALSE(request->armor.has_value());
}

TEST(RequestDecodingTest, BytesAndDatesFollowTheWireForms) {
    const auto request = decodeRequest(R"({"protocolVersion":2,"operation":"verify",)"
                                       R"("data":"AAEC","signature":"","expiresAt":-978307200,)"
                                       R"("lifetime":86400,"revocationReason":3.0})");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    // The length is given because the data starts with a zero byte, where a plain literal would
    // end. AAEC stands for the 6-bit values 0, 0, 4 and 2, which regroup into the bytes 0, 1 and
    // 2.
    EXPECT_EQ(request->data->view(), std::string_view("\x00\x01\x02", 3));
    // An empty Base64 string is a present field of no bytes, unlike null, which reads as absent.
    EXPECT_TRUE(request->signature->empty());
    // Wire dates count seconds from a point 978307200 seconds after the Unix epoch, so -978307200
    // on the wire is Unix time 0 and a wire date of 0 is 978307200.
    EXPECT_EQ(request->expiresAt->unixTime(), 0.0);
    EXPECT_EQ(ConnectorDate{0}.unixTime(), 978307200.0);
    EXPECT_EQ(request->lifetime, 86400.0);
    // A number written as 3.0 counts as an integer because its fraction is zero; 2.5 is refused in
    // the table below.
    EXPECT_EQ(request->revocationReason, 3);
}

struct RejectedRequest {
    const char* name;
    const char* json;
    // Only this part has to occur in the message, so the wording around it may change without
    // breaking the case.
    const char* fault; // a part of the description the handler sends back
};

class RequestRejectionTest : public testing::TestWithParam<RejectedRequest> {};

TEST_P(RequestRejectionTest, FailsTheWholeRecordWithADescription) {
    const auto request = decodeRequest(GetParam().json);
    ASSERT_FALSE(request.has_value());
    EXPECT_NE(request.error().message.find(GetParam().fault), std::string::npos)
        << request.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRejectionTest,
    testing::Values(
        RejectedRequest{"Empty", "", "not valid JSON"},
        RejectedRequest{"NotJson", "status please", "not valid JSON"},
        RejectedRequest{"TrailingText", R"({"protocolVersion":2,"operation":"status"} x)",
                        "not valid JSON"},
        RejectedRequest{"TopLevelArray", R"([{"protocolVersion":2,"operation":"status"}])",
                        "not an object"},
        RejectedRequest{"MissingOperation", R"({"protocolVersion":2})",
                        "GPGConnectorRequest.operation is required"},
        RejectedRequest{"MissingVersion", R"({"operation":"status"})",
                        "protocolVersion is required"},
        RejectedRequest{"NullVersion", R"({"protocolVersion":null,"operation":"status"})",
                        "protocolVersion is required"},
        RejectedRequest{"VersionAsString", R"({"protocolVersion":"2","operation":"status"})",
                        "protocolVersion must be an integer"},
        RejectedRequest{"VersionWithFraction", R"({"protocolVersion":2.5,"operation":"status"})",
                        "protocolVersion must be an integer"},
        RejectedRequest{"VersionBeyond64Bits",
                        R"({"protocolVersion":9223372036854775808,"operation":"status"})",
                        "protocolVersion must be an integer"},
        RejectedRequest{"NumberOverflow", R"({"protocolVersion":1e400,"operation":"status"})",
                        "not valid JSON"},
        RejectedRequest{"OperationAsNumber", R"({"protocolVersion":2,"operation":7})",
                        "operation must be a string"},
        RejectedRequest{"BooleanAsNumber", R"({"protocolVersion":2,"operation":"x","armor":1})",
                        "armor must be true or false"},
        RejectedRequest{"CapabilityNotString",
                        R"({"protocolVersion":2,"operation":"x","requiredCapabilities":["a",1]})",
                        "requiredCapabilities must be a list of strings"},
        RejectedRequest{"DateAsText",
                        R"({"protocolVersion":2,"operation":"x","expiresAt":"2030-01-01"})",
                        "expiresAt must be a number"},
        RejectedRequest{"Base64BadAlphabet",
                        R"({"protocolVersion":2,"operation":"x","data":"AA-C"})",
                        "data must be standard Base64"},
        RejectedRequest{"Base64UrlAlphabet",
                        R"({"protocolVersion":2,"operation":"x","data":"__8="})",
                        "data must be standard Base64"},
        RejectedRequest{"Base64NoPadding", R"({"protocolVersion":2,"operation":"x","data":"AAE"})",
                        "data must be standard Base64"},
        RejectedRequest{"Base64LooseBits", R"({"protocolVersion":2,"operation":"x","data":"AAF="})",
                        "data must be standard Base64"},
        RejectedRequest{"Base64LineBreak",
                        R"({"protocolVersion":2,"operation":"x","data":"AAEC\nAAEC"})",
                        "data must be standard Base64"},
        RejectedRequest{"Base64OnlyPadding",
                        R"({"protocolVersion":2,"operation":"x","data":"===="})",
                        "data must be standard Base64"},
        RejectedRequest{"InvalidUtf8", "{\"protocolVersion\":2,\"operation\":\"\xff\"}",
                        "not valid UTF-8"},
        RejectedRequest{"OverlongUtf8", "{\"protocolVersion\":2,\"operation\":\"\xc0\xaf\"}",
                        "not valid UTF-8"},
        RejectedRequest{"RawControlCharacter", "{\"protocolVersion\":2,\"operation\":\"a\tb\"}",
                        "control character must be escaped"},
        RejectedRequest{"LoneSurrogate", R"({"protocolVersion":2,"operation":"\ud800x"})",
                        "surrogate"},
        RejectedRequest{"LowSurrogateFirst", R"({"protocolVersion":2,"operation":"\udc00"})",
                        "surrogate"},
        RejectedRequest{"UnknownEscape", R"({"protocolVersion":2,"operation":"\x41"})",
                        "unknown escape"},
        RejectedRequest{"DuplicateOperation",
                        R"({"protocolVersion":2,"operation":"status","operation":"listKeys"})",
                        "duplicate member name \"operation\""},
        RejectedRequest{"DuplicateAfterEscape",
                        R"({"protocolVersion":2,"operation":"status","oper\u0061tion":"x"})",
                        "duplicate member name \"operation\""},
        RejectedRequest{"NestedDuplicate",
                        R"({"protocolVersion":2,"operation":"status","x":[{"a":1,"b":2,"a":3}]})",
                        "duplicate member name \"a\""},
        RejectedRequest{"NulInFingerprint",
                        R"({"protocolVersion":2,"operation":"findKey","fingerprint":"AB\u0000CD"})",
                        "GPGConnectorRequest.fingerprint must not contain a NUL character"},
        RejectedRequest{
            "NulInRecipient",
            R"({"protocolVersion":2,"operation":"x","recipientFingerprints":["A","\u0000"]})",
            "GPGConnectorRequest.recipientFingerprints must not contain a NUL"},
        RejectedRequest{"NulInUserID",
                        R"({"protocolVersion":2,"operation":"x","userID":"Alice\u0000<a@b>"})",
                        "GPGConnectorRequest.userID must not contain a NUL character"},
        RejectedRequest{"LeadingZero", R"({"protocolVersion":02,"operation":"status"})",
                        "not valid JSON"},
        RejectedRequest{"BareMinus", R"({"protocolVersion":-,"operation":"status"})",
                        "not valid JSON"},
        RejectedRequest{"FractionWithoutDigits", R"({"protocolVersion":1.,"operation":"status"})",
                        "not valid JSON"},
        RejectedRequest{"TrailingComma", R"({"protocolVersion":2,"operation":"status",})",
                        "not valid JSON"},
        RejectedRequest{"SingleQuotes", R"({'protocolVersion':2,'operation':'status'})",
                        "not valid JSON"},
        RejectedRequest{"ByteOrderMark", "\xef\xbb\xbf{\"protocolVersion\":2,\"operation\":\"s\"}",
                        "not valid JSON"}),
    [](const testing::TestParamInfo<RejectedRequest>& testInfo) { return testInfo.param.name; });

TEST(RequestDecodingTest, SurvivesDeepNestingAndArbitraryBytes) {
    // Puts the nesting inside an unknown member, so what is tested is the skipping of values that
    // no field will use.
    const auto nestedRequest = [](std::size_t depth) {
        return R"({"protocolVersion":2,"operation":"status","x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    // The depth limit lies somewhere between these two depths. Without one, a parser that calls
    // itself for each level could use up the stack on the second request.
    EXPECT_TRUE(decodeRequest(nestedRequest(500)).has_value());
    const auto tooDeep = decodeRequest(nestedRequest(200000));
    ASSERT_FALSE(tooDeep.has_value());
    EXPECT_NE(tooDeep.error().message.find("nested too deeply"), std::string::npos);
    // A second brace cannot follow the first, where a member name belongs, so this is malformed as
    // well as deep.
    EXPECT_FALSE(decodeRequest(std::string(200000, '{')).has_value());

    std::string noise;
    // The fixed seed yields the same bytes on each run, so a failure can be repeated. Unsigned
    // arithmetic wraps without undefined behaviour, and the top byte is used because the low bits
    // of such a generator repeat quickly.
    std::uint32_t state = 12345;
    for (int index = 0; index < 4096; ++index) {
        state = state * 1103515245U + 12345U;
        noise.push_back(static_cast<char>(state >> 24));
        (void)decodeRequest(noise); // must neither crash nor hang
    }
}

TEST(RequestDecodingTest, EscapesAreResolvedInNamesStringsAndBase64) {
    // The raw pieces leave their escapes for the decoder, while the ordinary literal between them
    // puts a real carriage return, line feed and tab between two members.
    const auto request = decodeRequest(
        R"( { "protocolVersion" : 2 , "oper\u0061tion":"st\"a\\tus\n\u00e9\ud83d\ude00",)"
        "\r\n\t"
        R"("data":"AAEC\/w==", "fingerprint":"\u0046P" } )");
    ASSERT_TRUE(request.has_value()) << request.error().message;
    // The pair d83d and de00 joins into one character: 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600,
    // which takes the four UTF-8 bytes f0 9f 98 80.
    EXPECT_EQ(request->operation, "st\"a\\tus\n\xc3\xa9\xf0\x9f\x98\x80");
    // The escaped slash must be resolved before Base64 is read. "/w==" then gives 111111 and
    // 110000, whose first eight bits are the byte ff.
    EXPECT_EQ(request->data->view(), std::string_view("\x00\x01\x02\xff", 4));
    EXPECT_EQ(request->fingerprint, "FP");
}

TEST(RequestDecodingTest, LargestRequestDecodesItsPayload) {
    // The largest payload whose Base64 still fits a request at the size limit.
    const std::size_t payloadSize = (ConnectorLimits::requestBytes - 64) / 4 * 3;
    const std::string prefix = R"({"protocolVersion":2,"operation":"encrypt","data":")";
    std::string text = prefix;
    // Reserves the exact final size, so the loop below does not have to grow and copy a text near
    // the limit.
    text.reserve(prefix.size() + payloadSize / 3 * 4 + 2);
    for (std::size_t index = 0; index < payloadSize / 3; ++index) {
        text += "AAEC";
    }
    text += "\"}";
    ASSERT_LE(text.size(), ConnectorLimits::requestBytes);
    const auto request = decodeRequest(text);
    ASSERT_TRUE(request.has_value()) << request.error().message;
    ASSERT_EQ(request->data->size(), payloadSize);
    // Each AAEC group ends in the byte 2, so this holds only if the last group was decoded too.
    EXPECT_EQ(request->data->data()[payloadSize - 1], 2);
}

TEST(RequestEncodingTest, EveryFieldRoundTripsCompactlyUnderItsOwnKey) {
    GPGConnectorRequest request;
    request.protocolVersion = 2;
    request.minimumProtocolVersion = 1;
    request.maximumProtocolVersion = 2;
    request.requiredCapabilities = std::vector<std::string>{"status"};
    request.operation = "changeExpiration";
    // Holds characters that JSON would have to escape; as Base64 they reach the text without any
    // escapes.
    request.data = SecureBytes(std::string_view("payload/\"quoted\"\n"));
    // The length keeps the zero byte, which would otherwise end the literal. The two bytes ff and
    // 00 become "/wA=" below.
    request.signature = SecureBytes(std::string_view("\xff\x00", 2));
    request.recipientFingerprints = std::vector<std::string>{"A", "B"};
    request.signerFingerprint = "S";
    request.fingerprint = "F";
    request.armor = false;
    request.textMode = true;
    request.signatureKind = "detached";
    request.destructiveConfirmationToken = "token";
    request.confirmationOperation = "changeExpiration";
    request.revocationReason = 0;
    request.explanation = "tab\there, bell\x07, \xc3\xa9";
    // 1.5, like 0.25 below, is exact in binary, so the decoded value can be compared without a
    // tolerance.
    request.expiresAt = ConnectorDate{1.5};
    request.subkeyKind = "signing";
    request.lifetime = 0.25;
    request.name = "Name";
    request.email = "a@example.org";
    request.userID = "Name <a@example.org>";

    const std::string text = encodedText(request);
    EXPECT_TRUE(text.starts_with(R"({"protocolVersion":2,"minimumProtocolVersion":1,)")) << text;
    // Five envelope keys and eighteen others. A field added to the record has to be set above and
    // counted here, or its round trip goes untested.
    EXPECT_EQ(keysOf(text).size(), 23U);
    EXPECT_NE(text.find(R"("explanation":"tab\there, bell\u0007, é")"), std::string::npos);
    EXPECT_NE(text.find(R"("signature":"/wA=")"), std::string::npos);

    const auto decoded = decodeRequest(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // Encoding the decoded record again compares all the fields at once, since a lost or altered
    // one would change the text.
    EXPECT_EQ(encodedText(*decoded), text);
    EXPECT_EQ(*decoded->data, *request.data);
    EXPECT_EQ(decoded->expiresAt, request.expiresAt);
    EXPECT_EQ(decoded->explanation, request.explanation);
}

TEST(RequestEncodingTest, NonFiniteNumbersCannotBeEncoded) {
    GPGConnectorRequest request;
    request.operation = "status";
    // JSON has no way to write NaN or infinity, so encode has to report failure instead of
    // producing text that no decoder accepts.
    request.lifetime = std::nan("");
    EXPECT_FALSE(request.encode().has_value());
    // Cleared so that the next failure can come only from the date.
    request.lifetime = std::nullopt;
    request.expiresAt = ConnectorDate{INFINITY};
    EXPECT_FALSE(request.encode().has_value());
}

TEST(RequestEncodingTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    GPGConnectorRequest request;
    request.protocolVersion = 1;
    // The literal is split because b and c are hexadecimal digits, and "\xff" followed directly by
    // b would be read as one longer escape.
    request.operation = std::string("a\xff"
                                    "b\xed\xa0\x80"
                                    "c\xf0\x9f\x98\x80");
    const std::string text = encodedText(request);
    // The stray ff becomes one replacement character, ef bf bd. The bytes ed a0 80 spell a
    // surrogate, which UTF-8 forbids, and each of the three is replaced on its own. The valid
    // four-byte character after c is kept.
    EXPECT_NE(text.find("a\xef\xbf\xbd"
                        "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                        "c\xf0\x9f\x98\x80"),
              std::string::npos)
        << text;
    EXPECT_TRUE(decodeRequest(text).has_value());
}

// Builds a key with its optional parts, such as the expiration date and the revocation details,
// left unset, so tests can add just what they need.
GPGConnectorKey sampleKey() {
    GPGConnectorKey key;
    key.fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    // The last 16 digits of the fingerprint above.
    key.keyID = "89ABCDEF01234567";
    key.keyIdentifiers = std::vector<std::string>{key.fingerprint, key.keyID};
    key.userIDs = {"Alice <alice@example.org>"};
    key.algorithm = "EdDSA";
    key.keySize = 255;
    key.creationDate = ConnectorDate{100.5};
    key.canSign = true;
    key.validity = 5;
    return key;
}

TEST(ResponseEncodingTest, SuccessAndFailureCarryExactlyTheirKeys) {
    GPGConnectorResponse success;
    success.protocolVersion = 2;
    success.ok = true;
    success.gpgVersion = "2.2.40";
    EXPECT_EQ(encodedText(success), R"({"protocolVersion":2,"ok":true,"gpgVersion":"2.2.40"})");

    GPGConnectorResponse failure;
    failure.protocolVersion = 1;
    failure.minimumProtocolVersion = 1;
    failure.maximumProtocolVersion = 2;
    failure.error = "Unsupported operation";
    // ok was never set, yet its key is written: false is a value and is not left out like an
    // absent field. The names are in alphabetical order because keysOf sorts them.
    EXPECT_EQ(keysOf(encodedText(failure)),
              (std::vector<std::string>{"error", "maximumProtocolVersion", "minimumProtocolVersion",
                                        "ok", "protocolVersion"}));
}

TEST(ResponseEncodingTest, NestedRecordsRoundTripAndAKeyOmitsWhatItLacks) {
    GPGConnectorResponse response;
    response.protocolVersion = 2;
    response.ok = true;
    response.keys = std::vector<GPGConnectorKey>{sampleKey(), sampleKey()};
    // Only the second key gets the optional parts, so the first shows what is omitted and the
    // second what is written.
    response.keys->back().expirationDate = ConnectorDate{-1.25};
    response.keys->back().revocationReason = 1;
    response.keys->back().revocationExplanation = "moved";
    response.keys->back().otherUserIDs = {{"Alice <old@example.org>", "revoked"}};
    response.lifecycleCapabilities =
        GPGConnectorLifecycleCapabilities{{.canChangeExpiration = true}};
    response.data = SecureBytes(std::string_view("out"));
    response.signatureDate = ConnectorDate{0};

    const std::string text = encodedText(response);
    const auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(json["keys"][0].contains("expirationDate"));
    EXPECT_EQ(json["keys"][1]["expirationDate"], -1.25);
    // These are the members a key writes without its optional parts. An empty otherUserIDs list is
    // left out too, which is why the count does not include it.
    EXPECT_EQ(json["keys"][0].size(), 15U);
    EXPECT_EQ(json["keys"][1]["revocationReason"], 1);
    EXPECT_EQ(json["keys"][1]["revocationExplanation"], "moved");
    EXPECT_EQ(json["keys"][1]["otherUserIDs"],
              nlohmann::json::parse(R"([{"userID":"Alice <old@example.org>","state":"revoked"}])"));

    const auto decoded = GPGConnectorResponse::decode(bytesOf(text));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded->keys, *response.keys);
    EXPECT_EQ(decoded->lifecycleCapabilities, response.lifecycleCapabilities);
    // Equal text also covers the fields not compared one by one, such as data and signatureDate.
    EXPECT_EQ(encodedText(*decoded), text);
}

TEST(ResponseDecodingTest, AFaultInANestedKeyNamesItsPlace) {
    // keySize is text instead of a number and is the only wrong value. The message must give the
    // path to it, with the key's index counted from zero; a key without keyIdentifiers is no fault
    // here.
    const auto decoded = GPGConnectorResponse::decode(bytesOf(
        R"({"protocolVersion":2,"ok":true,"keys":[{"fingerprint":"F","keyID":"K","userIDs":[],)"
        R"("algorithm":"RSA","keySize":"4096","creationDate":0,"hasSecretKey":false,)"
        R"("isRevoked":false,"isExpired":false,"isDisabled":false,"isInvalid":false,)"
        R"("canEncrypt":true,"canSign":true,"validity":0}]})"));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message.find("keys[0].keySize must be an integer"), std::string::npos)
        << decoded.error().message;
}

struct OtherUserIDsCase {
    const char* name;
    // JSON text for the value of otherUserIDs, put into an otherwise valid key.
    const char* member;
    // Empty when the key must fail to decode.
    std::optional<std::vector<OtherUserID>> decoded;
};

class OtherUserIDsDecodingTest : public testing::TestWithParam<OtherUserIDsCase> {};

TEST_P(OtherUserIDsDecodingTest, ReadsWhatAnyConnectorSendsAndRefusesWhatNoneDoes) {
    // Starts from a complete encoded key, so a refusal can only be due to the replaced member.
    auto json = nlohmann::json::parse(std::string(sampleKey().encode()->view()));
    json["otherUserIDs"] = nlohmann::json::parse(GetParam().member);
    const auto decoded = GPGConnectorKey::decode(bytesOf(json.dump()));
    ASSERT_EQ(decoded.has_value(), GetParam().decoded.has_value());
    if (decoded) {
        EXPECT_EQ(decoded->otherUserIDs, *GetParam().decoded);
    } else {
        // The message has to name the list, even where the fault lies inside one of its entries.
        EXPECT_NE(decoded.error().message.find("GPGConnectorKey.otherUserIDs"), std::string::npos)
            << decoded.error().message;
    }
}

// Null reads as an empty list, and a state is kept as the text received, so "expired" passes
// through along with an unknown member beside it. A connector that knows more states can thus
// still be read. An entry that lacks its state or has the wrong type fails the key as a whole
// instead of being dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, OtherUserIDsDecodingTest,
    testing::Values(
        OtherUserIDsCase{"Null", "null", std::vector<OtherUserID>{}},
        OtherUserIDsCase{
            "NewerStateAndMember",
            R"([{"userID":"A <a@example.org>","state":"expired","since":1},)"
            R"({"userID":"B","state":"invalid"}])",
            std::vector<OtherUserID>{{"A <a@example.org>", "expired"}, {"B", "invalid"}}},
        OtherUserIDsCase{"NotAList", R"("A <a@example.org>")", std::nullopt},
        OtherUserIDsCase{"PlainStrings", R"(["A <a@example.org>"])", std::nullopt},
        OtherUserIDsCase{"NoState", R"([{"userID":"A <a@example.org>"}])", std::nullopt},
        OtherUserIDsCase{"NumericUserID", R"([{"userID":1,"state":"revoked"}])", std::nullopt}),
    [](const testing::TestParamInfo<OtherUserIDsCase>& testInfo) { return testInfo.param.name; });

class LifecycleCapabilitiesKeyTest : public testing::TestWithParam<const char*> {};

TEST_P(LifecycleCapabilitiesKeyTest, AMissingFlagFailsTheRecord) {
    // A default record writes all its flags, false ones included, because the decoder treats a
    // missing flag as an error and not as false.
    auto json =
        nlohmann::json::parse(std::string(GPGConnectorLifecycleCapabilities{}.encode()->view()));
    ASSERT_EQ(json.size(), 8U);
    // erase returns how many members it removed, so a misspelt flag name stops the test here
    // instead of leaving the record whole.
    ASSERT_EQ(json.erase(GetParam()), 1U);
    const std::string text = json.dump();
    EXPECT_FALSE(GPGConnectorLifecycleCapabilities::decode(bytesOf(text)).has_value());
}

// Has to name all the flags by hand. A ninth flag would trip the size check in the test, which is
// the reminder to add its name here too.
INSTANTIATE_TEST_SUITE_P(EveryFlag, LifecycleCapabilitiesKeyTest,
                         testing::Values("canGenerateRevocationCertificate",
                                         "canApplyRevocationCertificate", "canRevokeKey",
                                         "canChangeExpiration", "canRotateSigningSubkey",
                                         "canRotateEncryptionSubkey", "canManageUserIDs",
                                         "canChangePassphrase"));

} // namespace
} // namespace ondrik
