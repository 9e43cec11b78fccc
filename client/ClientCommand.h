#pragma once

#include "platform/Result.h"
#include "protocol/GPGConnectorRequest.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik {

enum class ClientAction {
    help,
    version,
    // A request JSON from standard input, its response JSON to standard output.
    raw,
    // One request built from the arguments.
    request,
    // Prepare, confirm, then redeem the token for the change the arguments describe.
    lifecycle,
};

// What one invocation of ondrik-gpg-client asks for.
struct ClientCommand {
    static constexpr const char* errorDomain = "ClientCommand";
    // Standard input, as an input file argument.
    static constexpr const char* standardStream = "-";

    ClientAction action = ClientAction::help;
    // Every field but the payload, which is read only once the arguments are known to be good.
    GPGConnectorRequest request;
    // Where the payload comes from; absent for operations without one.
    std::optional<std::string> inputPath;
    // The detached signature of verify.
    std::optional<std::string> signaturePath;
    // Where binary results go; absent means standard output.
    std::optional<std::string> outputPath;
    // The connector's armored result is written as the binary OpenPGP it encodes.
    bool binaryOutput = false;
    bool assumeYes = false;
    // Write the content of a message even when its signature is not valid.
    bool writeInvalidContent = false;
    // No --signer was named: sign with the key gpg would pick by default.
    bool defaultSigner = false;
    // No --kind was named for verify: the message itself says whether it is cleartext or inline.
    bool signatureKindGuessed = false;
    // list-keys: the keys any of these gpg-style PATTERNs selects (all keys when there are
    // none), and only those with a secret key.
    std::vector<std::string> keyPatterns;
    bool secretKeysOnly = false;
    // What the parser chose for the user that the user should hear of, such as the signed
    // data it found beside a detached signature.
    std::optional<std::string> notice;

    // arguments excludes the program name. A usage error's message names the fault.
    static Result<ClientCommand> parse(std::span<const std::string_view> arguments);

    // The text of --help. Given the capabilities of the running connector, the key changes
    // it does not grant are marked.
    static std::string usage(const std::optional<std::vector<std::string>>& capabilities);
};

} // namespace ondrik
