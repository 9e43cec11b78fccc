// Plays one busy main application for the load tests: a stream of mixed requests, each of whose
// replies must be the one its own request asked for. Payloads are unique to the client and the
// request, so a reply that went to the wrong caller, came twice or got mixed up shows.
//
//   load-client CLIENT REQUESTS FINGERPRINT
//
// Finds the connector as a main application does (XDG_RUNTIME_DIR), prints a line for each
// wrong reply and then "answered N", and exits with 1 when any reply was wrong.
#include "client/GPGConnectorClient.h"
#include "protocol/Base64.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr int exitWrongReplies = 1;
constexpr int exitUsage = 2;
// A safety net: under load a request waits behind the other clients' ones.
constexpr auto replyTimeout = std::chrono::minutes(2);
// Connections come and go now and then, as they do for a real application.
constexpr int requestsPerConnection = 100;
// The largest number of random bytes; the text naming client and request comes on top of it.
constexpr std::size_t largestPayload = 32'768;
constexpr const char* publicKeyHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
// Has to match the number of entries in mix: more would not compile, and fewer would be filled up
// with status, whose value is 0. The sign slot also divides by it to find the round.
constexpr std::size_t roundLength = 25;

// What one client remembers between requests. A slot's request half writes here and its check half
// reads it, which works because only one request is under way at a time.
struct Session {
    int client = 0;
    std::string fingerprint;
    std::mt19937 random{std::random_device{}()};
    // What the second half of a round trip needs from the first.
    std::string payload;
    // Holds the ciphertext, the signature or the expected error text, whichever came last. A
    // malformed request overwrites it, so in mix decrypt has to follow encrypt, and verify has to
    // follow sign, with no malformed slot between them.
    std::string produced;
    std::int64_t statusVersion = 0;
    bool inlineSignature = false;
    std::size_t malformedSent = 0;
};

std::string base64(std::string_view bytes) {
    ondrik::SecureBytes encoded;
    ondrik::Base64::appendEncoded(ondrik::SecureBytes(bytes).span(), encoded);
    return std::string(encoded.view());
}

// Gives nullopt when the data is missing, is not a string or is not valid Base64. Compared with a
// payload, nullopt is never equal, so the checks that compare directly treat such a reply as
// wrong.
std::optional<std::string> decodedData(const json& reply) {
    if (!reply.contains("data") || !reply["data"].is_string()) {
        return std::nullopt;
    }
    const auto decoded = ondrik::Base64::decode(reply["data"].get<std::string>());
    return decoded ? std::optional<std::string>(decoded->view()) : std::nullopt;
}

// Names the client and the request, then random bytes of any value up to a varying length.
std::string newPayload(Session& session, int request) {
    // Client 3 and request 26 give "client 3 request 26:". This prefix keeps payloads apart even
    // when the random length is 0.
    std::string payload =
        "client " + std::to_string(session.client) + " request " + std::to_string(request) + ":";
    const std::size_t length =
        std::uniform_int_distribution<std::size_t>(0, largestPayload)(session.random);
    // Draws int values and casts them, because the standard does not allow char as the type of
    // this distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t index = 0; index < length; ++index) {
        payload.push_back(static_cast<char>(byte(session.random)));
    }
    session.payload = payload;
    return payload;
}

json operationRequest(const char* operation) {
    return json{{"protocolVersion", 2}, {"operation", operation}};
}

// Returns nullopt when there is nothing to complain about. A reply without "ok" counts as failed,
// and one without "error" is shown whole.
std::optional<std::string> problemUnlessOk(const json& reply) {
    if (reply.value("ok", false)) {
        return std::nullopt;
    }
    return "failed: " + reply.value("error", reply.dump());
}

// The expected error is only a part of the message, which the malformed slot searches for in the
// reply.
struct Malformed {
    std::string request;
    const char* expectedError;
};

// Each entry goes wrong in a different way, so a reply meant for a neighbouring malformed request
// shows by its error. The decrypt entry carries valid Base64 whose content is no encrypted
// message, so it gets past decoding and has to fail later.
std::vector<Malformed> malformedRequests(const Session& session) {
    const std::string fingerprint = session.fingerprint;
    return {
        {"{\"protocolVersion\":2,", "not valid JSON"},
        {R"({"protocolVersion":2})", "operation is required"},
        {R"({"protocolVersion":2,"operation":"frobnicate"})", "Unsupported operation"},
        {R"({"protocolVersion":9,"operation":"status"})", "incompatible protocol versions"},
        {R"({"protocolVersion":2,"operation":"encrypt","recipientFingerprints":[")" + fingerprint +
             "\"]}",
         "Missing plaintext"},
        {R"({"protocolVersion":2,"operation":"decrypt","data":")" +
             base64("client " + std::to_string(session.client) + " sends no message") + "\"}",
         "Decryption failed"},
        {R"({"protocolVersion":2,"operation":"sign","data":"AA==","signatureKind":"sideways","signerFingerprint":")" +
             fingerprint + "\"}",
         "Unsupported signature kind"},
    };
}

// The members are plain function pointers, so the lambdas below cannot capture anything and pass
// what they know through the session. check returns nullopt for the right reply and otherwise a
// description of what was wrong.
struct Slot {
    const char* name;
    std::string (*request)(Session&, int);
    std::optional<std::string> (*check)(Session&, const json&);
};

// Every operation a main application uses, round trips whose second half proves the first
// one's reply, and requests it got wrong.
const std::array<Slot, 8> slots{{
    {"status",
     [](Session& session, int request) {
         // Even requests ask for version 1 and odd ones for version 2. The check compares the
         // negotiated version with the one stored here, so a status reply meant for a request of
         // the other version is noticed.
         session.statusVersion = 1 + request % 2;
         return json{{"protocolVersion", session.statusVersion}, {"operation", "status"}}.dump();
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         if (reply.value("negotiatedProtocolVersion", std::int64_t{0}) != session.statusVersion ||
             !reply.contains("gpgVersion")) {
             return "not this request's status: " + reply.dump();
         }
         return std::nullopt;
     }},
    {"encrypt",
     [](Session& session, int request) {
         json encrypt = operationRequest("encrypt");
         encrypt["data"] = base64(newPayload(session, request));
         encrypt["recipientFingerprints"] = {session.fingerprint};
         // Encrypt falls on requests 1, 26, 51 and 76, whose remainders by 20 are 1, 6, 11 and 16:
         // two armored messages are followed by two binary ones.
         encrypt["armor"] = request % 20 < 10;
         return encrypt.dump();
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         const auto ciphertext = decodedData(reply);
         if (!ciphertext) {
             return "no ciphertext";
         }
         // Nothing is compared yet; the decrypt slot sends this back and shows whether it held the
         // payload.
         session.produced = *ciphertext;
         return std::nullopt;
     }},
    {"decrypt",
     [](Session& session, int) {
         json decrypt = operationRequest("decrypt");
         decrypt["data"] = base64(session.produced);
         return decrypt.dump();
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         return decodedData(reply) == session.payload
                    ? std::nullopt
                    : std::optional<std::string>("decrypted another payload");
     }},
    {"sign",
     [](Session& session, int request) {
         // Request 6 is in round 0 and asks for a detached signature; request 31 gives 31 / 25 = 1
         // and asks for an inline one. The choice is stored because verify has to send the
         // matching form.
         session.inlineSignature = static_cast<std::size_t>(request) / roundLength % 2 == 1;
         json sign = operationRequest("sign");
         sign["data"] = base64(newPayload(session, request));
         sign["signerFingerprint"] = session.fingerprint;
         sign["signatureKind"] = session.inlineSignature ? "inline" : "detached";
         return sign.dump();
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         const auto signature = decodedData(reply);
         if (!signature) {
             return "no signature";
         }
         session.produced = *signature;
         return std::nullopt;
     }},
    // An inline-signed message comes back with its content, which must be this payload.
    {"verify",
     [](Session& session, int) {
         json verify = operationRequest("verify");
         // An inline signature already contains the message and is sent alone. A detached one
         // needs the original payload as data, with the signature in a field of its own.
         verify["data"] = base64(session.inlineSignature ? session.produced : session.payload);
         if (!session.inlineSignature) {
             verify["signature"] = base64(session.produced);
         }
         verify["signatureKind"] = session.inlineSignature ? "inline" : "detached";
         return verify.dump();
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         // A detached signature has no content to compare, so there the validity alone decides.
         const bool content = !session.inlineSignature || decodedData(reply) == session.payload;
         return reply.value("signatureValid", false) && content
                    ? std::nullopt
                    : std::optional<std::string>("not this payload's signature");
     }},
    {"listKeys", [](Session&, int) { return operationRequest("listKeys").dump(); },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         // A reply without "keys" is treated as an empty list and ends in the message below.
         for (const json& key : reply.value("keys", json::array())) {
             if (key.value("fingerprint", "") == session.fingerprint) {
                 return std::nullopt;
             }
         }
         return "the key is not listed";
     }},
    {"exportPublicKey",
     [](Session& session, int) {
         json exportKey = operationRequest("exportPublicKey");
         exportKey["fingerprint"] = session.fingerprint;
         return exportKey.dump();
     },
     [](Session&, const json& reply) -> std::optional<std::string> {
         if (auto problem = problemUnlessOk(reply)) {
             return problem;
         }
         const auto key = decodedData(reply);
         return key && key->starts_with(publicKeyHeader)
                    ? std::nullopt
                    : std::optional<std::string>("no armored public key");
     }},
    {"malformed",
     [](Session& session, int) {
         const auto all = malformedRequests(session);
         // The count goes up after use, so the first malformed request takes entry 0 and the
         // eighth starts over. A full round has seven malformed slots and there are seven entries,
         // so each full round sends every entry once.
         const Malformed& chosen = all[session.malformedSent++ % all.size()];
         session.produced = chosen.expectedError;
         return chosen.request;
     },
     [](Session& session, const json& reply) -> std::optional<std::string> {
         // Here success is the wrong outcome, and a missing "ok" counts as success.
         if (reply.value("ok", true) ||
             reply.value("error", "").find(session.produced) == std::string::npos) {
             return "expected an error about \"" + session.produced + "\": " + reply.dump();
         }
         return std::nullopt;
     }},
}};

// The values index slots, so both have to keep the same order; a slot added to one needs its place
// in the other.
enum SlotName : std::size_t {
    status,
    encrypt,
    decrypt,
    sign,
    verify,
    listKeys,
    exportPublicKey,
    malformed,
};

// One round: what a busy application asks of GnuPG, amid the many questions that spare it, so
// the whole load stays affordable under the sanitizers too. Signatures alternate between
// detached and inline from round to round.
constexpr std::array<SlotName, roundLength> mix{
    status,    encrypt,         decrypt,   status,    malformed, status,    sign,
    verify,    status,          malformed, status,    listKeys,  status,    malformed,
    status,    exportPublicKey, status,    malformed, status,    malformed, status,
    malformed, status,          malformed, status,
};

// Runs one request through its slot and returns the first problem found: no reply, another kind of
// reply, no JSON object, or what the slot's check objects to. The object test has to come before
// the check, because value() throws on other JSON types.
std::optional<std::string> exchange(ondrik::GPGConnectorClient& connection, Session& session,
                                    const Slot& slot, int request) {
    // Building the request also updates the session that the check reads later, so it has to
    // happen exactly once per exchange.
    const std::string text = slot.request(session, request);
    const auto reply = connection.perform(ondrik::SecureBytes(text).span(), replyTimeout);
    if (!reply) {
        return "no reply: " + reply.error().message;
    }
    if (reply->kind != ondrik::ReplyKind::response) {
        return "a reply of kind " + std::to_string(static_cast<int>(reply->kind));
    }
    const json parsed = json::parse(reply->bytes.view(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return "a reply that is no JSON object";
    }
    return slot.check(session, parsed);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("Usage: load-client CLIENT REQUESTS FINGERPRINT\n", stderr);
        return exitUsage;
    }
    Session session;
    session.client = std::atoi(argv[1]);
    // atoi gives 0 for text that is no number; the loop is then skipped and the program prints
    // "answered 0" and succeeds.
    const int requests = std::atoi(argv[2]);
    session.fingerprint = argv[3];
    const auto location = ondrik::GPGConnectorClientLocation::fromEnvironment();
    std::optional<ondrik::GPGConnectorClient> connection;
    int answered = 0;
    for (int request = 0; request < requests; ++request) {
        // Connects anew at requests 0, 100, 200 and so on, and whenever the connection has been
        // lost. The session lives on, so a payload or signature can still be checked over the next
        // connection.
        if (request % requestsPerConnection == 0 || !connection || !connection->connected()) {
            auto connected = ondrik::GPGConnectorClient::connect(location);
            if (!connected) {
                // Failing to connect ends the run at once, without the "answered" line, whereas a
                // wrong reply is only printed and the run goes on.
                std::printf("request %d: cannot connect: %s\n", request,
                            connected.error().message.c_str());
                return exitWrongReplies;
            }
            connection.emplace(std::move(*connected));
        }
        // Request 26 gives 26 % 25 = 1, the second entry of mix, which is encrypt.
        const Slot& slot = slots[mix[static_cast<std::size_t>(request) % mix.size()]];
        // A failed encrypt or sign leaves an older value in the session, so the decrypt or verify
        // after it may be reported as well.
        if (const auto problem = exchange(*connection, session, slot, request)) {
            std::printf("request %d (%s): %s\n", request, slot.name, problem->c_str());
        } else {
            ++answered;
        }
    }
    std::printf("answered %d\n", answered);
    return answered == requests ? 0 : exitWrongReplies;
}
