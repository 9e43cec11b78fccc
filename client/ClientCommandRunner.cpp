#include "client/ClientCommandRunner.h"

#include "client/ClientExitStatus.h"
#include "client/ClientText.h"
#include "client/ConnectorMessage.h"
#include "client/DefaultSigningKey.h"
#include "client/KeyChangeAdvice.h"
#include "client/KeyChangeParameters.h"
#include "client/KeyPattern.h"
#include "client/KeySelection.h"
#include "client/OpenPGPArmor.h"
#include "client/TerminalConfirmation.h"
#include "platform/FileDescriptor.h"
#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/ProgramVersion.h"
#include "protocol/ProtocolVersions.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr const char* runnerDomain = "ondrik-gpg-client";
// The code of runnerDomain for a key change the user answered no to.
constexpr std::int64_t declinedChange = 2;
// The code of runnerDomain for a mistake of the user's, such as a file that is not there.
constexpr std::int64_t userMistake = 3;
// The buffer grows by this much before each read, so readAll may hold up to one chunk more than
// the limit before it refuses the input.
constexpr std::size_t readChunk = 65'536;
// Long enough for a running connector to answer status, short enough for --help.
constexpr std::chrono::seconds capabilityTimeout{2};

using Strings::translated;

// The message is translated here, with its arguments filled in. Every such failure has code 1, so
// callers can tell them apart only by their text, and exitStatusOf goes by the domain.
Failure runnerFailure(const char* english, std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{runnerDomain, 1, translated(english, arguments)});
}

Failure mistake(const char* english, std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{runnerDomain, userMistake, translated(english, arguments)});
}

// Every message is in the user's language by now; any may carry text from the keyring.
void report(const std::string& message) {
    std::fprintf(stderr, "ondrik-gpg-client: %s\n", ClientText::shown(message).c_str());
}

// The connector's causes that lie with what the user asked for, not with the connector or GnuPG.
constexpr std::array userCauses{
    ConnectorErrorCode::invalidRequest, ConnectorErrorCode::keyNotFound,
    ConnectorErrorCode::keyUnusable,    ConnectorErrorCode::noSecretKey,
    ConnectorErrorCode::badPassphrase,  ConnectorErrorCode::passphrasePromptCancelled,
};

// GnuPG's causes for input that is not OpenPGP it can read, and for keys that are not there or
// cannot be used; gpg exits 2 for them too.
constexpr std::array<std::string_view, 9> userGnuPGCauses{
    "GPG_ERR_NO_DATA",   "GPG_ERR_INV_PACKET",      "GPG_ERR_UNKNOWN_PACKET",
    "GPG_ERR_INV_ARMOR", "GPG_ERR_BAD_DATA",        "GPG_ERR_NO_PUBKEY",
    "GPG_ERR_NO_SECKEY", "GPG_ERR_UNUSABLE_PUBKEY", "GPG_ERR_UNUSABLE_SECKEY",
};

bool isUsersMistake(const Error& error) {
    if (error.domain == runnerDomain && error.code == userMistake) {
        return true;
    }
    if (error.domain == KeySelection::errorDomain || error.domain == KeyChangeAdvice::errorDomain) {
        return true;
    }
    if (error.domain != runnerDomain || error.errorCode.empty()) {
        return false;
    }
    // GnuPG's cause decides where the connector has only its catch-all for it.
    return std::ranges::find(userCauses, ConnectorErrorCodes::of(error)) != userCauses.end() ||
           std::ranges::find(userGnuPGCauses, error.gnupgErrorCode) != userGnuPGCauses.end();
}

int exitStatusOf(const Error& error) {
    const bool notRunning =
        error.domain == GPGConnectorClient::errorDomain &&
        error.code == static_cast<std::int64_t>(GPGConnectorClientError::connectorNotRunning);
    if (error.domain == runnerDomain && error.code == declinedChange) {
        return ClientExitStatus::declined;
    }
    if (isUsersMistake(error)) {
        return ClientExitStatus::usageError;
    }
    return notRunning ? ClientExitStatus::connectorNotRunning : ClientExitStatus::failed;
}

// The errors of a path the user named that cannot be used as it is, rather than of the system.
bool isPathMistake(int code) {
    static constexpr std::array codes{ENOENT, ENOTDIR, EISDIR, EACCES,      EPERM,
                                      EEXIST, ELOOP,   EROFS,  ENAMETOOLONG};
    return std::ranges::find(codes, code) != codes.end();
}

// The failure to open or read a path, the user's or the system's by its cause.
Failure pathFailure(const char* english, const std::string& path, int code) {
    Error error{runnerDomain, isPathMistake(code) ? userMistake : 1,
                translated(english, {path, std::generic_category().message(code)})};
    return fail(std::move(error));
}

// Takes the code as an argument instead of reading errno, so that a caller can save the value
// before a cleanup call overwrites it, as writeOutput does.
std::string systemMessage(int code) {
    return std::generic_category().message(code);
}

std::string mebibytes(std::size_t bytes) {
    return std::to_string(bytes / ConnectorLimits::mebibyte) + " MiB";
}

// limit is the whole allowance of the command, not what is left of it.
Failure tooLarge(const std::string& name, std::size_t limit) {
    return runnerFailure("%1 is larger than one command may send to the GPG Connector: at most %2 "
                         "(%3 bytes) of input in all.",
                         {name, mebibytes(limit), std::to_string(limit)});
}

// left is what is left of the command's input allowance.
Result<void> readAll(int descriptor, SecureBytes& content, const std::string& name,
                     std::size_t left, std::size_t allowance) {
    for (;;) {
        if (content.size() > left) {
            return tooLarge(name, allowance);
        }
        const std::size_t size = content.size();
        content.resize(size + readChunk);
        const ssize_t count = ::read(descriptor, content.data() + size, readChunk);
        content.resize(size + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count == 0) {
            return {};
        }
        if (count < 0 && errno != EINTR) {
            return pathFailure("%1 could not be read: %2.", name, errno);
        }
    }
}

// A command's payload fits the connector's payload allowance; raw's request its request limit.
Result<SecureBytes> readInput(const std::string& path,
                              std::size_t left = ConnectorLimits::payloadBytes,
                              std::size_t allowance = ConnectorLimits::payloadBytes) {
    SecureBytes content;
    if (path == ClientCommand::standardStream) {
        const auto read =
            readAll(STDIN_FILENO, content, translated("Standard input"), left, allowance);
        return read ? Result<SecureBytes>(std::move(content)) : fail(read.error());
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return pathFailure("%1 could not be opened: %2.", path, errno);
    }
    const auto read = readAll(file.get(), content, path, left, allowance);
    return read ? Result<SecureBytes>(std::move(content)) : fail(read.error());
}

// A cleartext signature holds the whole text, so its size is known before gpg runs.
Result<void> requireReturnableOutput(const ClientCommand& command) {
    const auto& request = command.request;
    if (request.knownOperation() == ConnectorOperation::sign &&
        request.signatureKind == "cleartext" && request.data &&
        request.data->size() > ConnectorLimits::outputBytes) {
        return runnerFailure("A cleartext signature of %1 would be larger than the %2 the GPG "
                             "Connector hands back; make a detached signature (-b) instead.",
                             {*command.inputPath, mebibytes(ConnectorLimits::outputBytes)});
    }
    return {};
}

// A write may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 are
// accepted, the next call offers the remaining 6. An interrupted call drops nothing and is
// repeated. On false, errno still tells the reason, and the callers read it at once.
bool writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno != EINTR) {
            return false;
        }
        bytes = bytes.subspan(count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    return true;
}

// Checked before the connector is asked, so a decryption the user typed a passphrase for is
// not lost to a name that is already taken.
Result<void> requireNewOutput(const std::optional<std::string>& path) {
    struct stat status = {};
    if (path && ::lstat(path->c_str(), &status) == 0) {
        return mistake("%1 already exists; choose another --output or remove it.", {*path});
    }
    return {};
}

// A new file, private because it may hold a decrypted message; removed again if the write
// fails, so no partial result is left behind.
Result<void> writeOutput(const std::optional<std::string>& path,
                         std::span<const std::uint8_t> bytes) {
    if (!path) {
        if (!writeAll(STDOUT_FILENO, bytes)) {
            return runnerFailure("Standard output could not be written: %1.",
                                 {systemMessage(errno)});
        }
        return {};
    }
    FileDescriptor file(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR));
    if (!file.valid()) {
        return pathFailure("%1 could not be created: %2.", *path, errno);
    }
    if (!writeAll(file.get(), bytes) || ::close(file.release()) != 0) {
        const int error = errno;
        ::unlink(path->c_str());
        return runnerFailure("%1 could not be written: %2.", {*path, systemMessage(error)});
    }
    return {};
}

Result<void> writeResult(const ClientCommand& command, const SecureBuffer& data) {
    if (!command.binaryOutput) {
        return writeOutput(command.outputPath, data.bytes());
    }
    const auto binary = OpenPGPArmor::dearmored(data.view());
    return binary ? writeOutput(command.outputPath, binary->span()) : fail(binary.error());
}

// Always goes to standard output, whatever --output says. An empty text writes nothing and
// succeeds.
Result<void> writeText(const std::string& text) {
    return writeOutput(std::nullopt,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A failure of the client library, decided and told as the command-line client tells it: the
// connector's by its errorCode in the user's language, a missing connector by its own exit
// status.
Error failureOf(const ClientError& failure, const GPGConnectorRequest& request) {
    if (failure.code == ClientErrorCode::notRunning) {
        return Error{GPGConnectorClient::errorDomain,
                     static_cast<std::int64_t>(GPGConnectorClientError::connectorNotRunning),
                     failure.message};
    }
    if (failure.code != ClientErrorCode::connector || !failure.connectorErrorCode) {
        return Error{runnerDomain, 1, failure.message};
    }
    Error sent{runnerDomain,
               1,
               failure.message,
               std::string(ConnectorErrorCodes::nameOf(*failure.connectorErrorCode)),
               failure.gnupgErrorCode,
               failure.sessionType,
               failure.pinentryProgram};
    sent.message = ConnectorMessage::localized(sent, request);
    return sent;
}

// The connector's error frame, which refuses a request before it is read.
Error errorObjectFailure(const SecureBytes& bytes) {
    if (auto said = readErrorFrame(bytes)) {
        Error sent{runnerDomain, 1, std::move(said->description), std::move(said->errorCode)};
        sent.message = ConnectorMessage::localized(sent, GPGConnectorRequest());
        return sent;
    }
    return Error{runnerDomain, 1,
                 translated("The GPG Connector refused the request without saying why.")};
}

Error noReply() {
    return Error{runnerDomain, 1, translated("The GPG Connector sent no reply to the request.")};
}

// Causes GnuPG gives when it will not encrypt to a recipient.
bool mayBeTheRecipients(const ClientError& failure) {
    return failure.connectorErrorCode == ConnectorErrorCode::keyUnusable ||
           failure.connectorErrorCode == ConnectorErrorCode::gnupgFailed;
}

std::string keysText(const std::vector<Key>& keys) {
    std::string text;
    for (const Key& key : keys) {
        text += (text.empty() ? "" : "\n") + ClientText::key(key);
    }
    return text;
}

std::span<const std::uint8_t> bytesOf(const std::optional<SecureBytes>& bytes) {
    return bytes ? bytes->span() : std::span<const std::uint8_t>();
}

Armor armorOf(const GPGConnectorRequest& request) {
    return request.armor.value_or(true) ? Armor::armored : Armor::binary;
}

SignatureKind signatureKindOf(const GPGConnectorRequest& request) {
    if (request.signatureKind == "cleartext") {
        return SignatureKind::cleartext;
    }
    if (request.signatureKind == "inline") {
        return SignatureKind::inlineMessage;
    }
    return request.textMode.value_or(false) ? SignatureKind::detachedText : SignatureKind::detached;
}

} // namespace

// What a request's answer gives the user: text to print, content to write, and the verdict on
// its signature.
struct CommandAnswer {
    std::optional<std::string> text;
    std::optional<SecureBuffer> data;
    std::optional<Verdict> verdict;
};

namespace {

// Binary OpenPGP begins with a packet tag, whose top bit is set; armored text has its header.
bool mayHoldOpenPGP(std::string_view data) {
    return (!data.empty() && (static_cast<unsigned char>(data.front()) & 0x80U) != 0) ||
           data.find("-----BEGIN PGP ") != std::string_view::npos;
}

// The connector refuses empty or foreign input only as "not one public key".
Result<void> requireKeyData(const ClientCommand& command) {
    const auto& data = command.request.data;
    if (command.request.knownOperation() != ConnectorOperation::importPublicKey || !data ||
        mayHoldOpenPGP(data->view())) {
        return {};
    }
    const std::string path = command.inputPath.value_or(ClientCommand::standardStream);
    const std::string name =
        path == ClientCommand::standardStream ? translated("Standard input") : path;
    return mistake("%1 holds no OpenPGP key.", {name});
}

// The answer of a call, made into what the user is given.
template <class T, class Made>
ClientResult<CommandAnswer> answered(ClientResult<T>&& result, Made made) {
    if (!result) {
        return result.error();
    }
    return made(std::move(*result));
}

CommandAnswer textAnswer(std::string text) {
    return CommandAnswer{std::move(text), std::nullopt, std::nullopt};
}

CommandAnswer dataAnswer(SecureBuffer data) {
    return CommandAnswer{std::nullopt, std::move(data), std::nullopt};
}

// The one call of the client library the request asks for.
ClientResult<CommandAnswer> perform(Client& client, const GPGConnectorRequest& request) {
    const auto keys = [](const std::vector<Key>& found) { return textAnswer(keysText(found)); };
    switch (request.knownOperation().value_or(ConnectorOperation::status)) {
    case ConnectorOperation::listKeys:
        return answered(client.listKeys(), keys);
    case ConnectorOperation::findKey:
        return answered(client.findKey(request.fingerprint.value_or("")), keys);
    case ConnectorOperation::exportPublicKey:
        return answered(client.exportPublicKey(request.fingerprint.value_or(""), armorOf(request)),
                        dataAnswer);
    case ConnectorOperation::encrypt:
        return answered(
            client.encrypt(bytesOf(request.data),
                           request.recipientFingerprints.value_or(std::vector<std::string>()),
                           armorOf(request), request.signerFingerprint),
            dataAnswer);
    case ConnectorOperation::decrypt:
        return answered(client.decrypt(bytesOf(request.data)), [](Decrypted decrypted) {
            return CommandAnswer{std::nullopt, std::move(decrypted.plaintext),
                                 std::move(decrypted.verdict)};
        });
    case ConnectorOperation::sign:
        return answered(client.sign(bytesOf(request.data), request.signerFingerprint.value_or(""),
                                    signatureKindOf(request)),
                        dataAnswer);
    case ConnectorOperation::verify:
        return answered(client.verify(bytesOf(request.data), signatureKindOf(request),
                                      bytesOf(request.signature)),
                        [](Verified verified) {
                            return CommandAnswer{std::nullopt, std::move(verified.content),
                                                 std::move(verified.verdict)};
                        });
    default:
        break;
    }
    return answered(client.status(), [](const ConnectorStatus& status) {
        return textAnswer(ClientText::status(status));
    });
}

// What a key change's failure is told under: a key change, of the key the request names.
GPGConnectorRequest changeContext(const GPGConnectorRequest& request) {
    GPGConnectorRequest context;
    context.operation = ConnectorOperations::nameOf(ConnectorOperation::prepareLifecycleMutation);
    context.fingerprint = request.fingerprint;
    return context;
}

// A key change as the client library takes it, from the command's request.
KeyChange keyChangeOf(const GPGConnectorRequest& request) {
    KeyChange change;
    change.operation = request.knownOperation().value_or(ConnectorOperation::changeExpiration);
    change.key = request.fingerprint.value_or("");
    if (request.data) {
        change.data =
            std::vector<std::uint8_t>(request.data->span().begin(), request.data->span().end());
    }
    KeyChangeParameters::takeFrom(request.lifecycleParameters(), change);
    return change;
}

} // namespace

ClientCommandRunner::ClientCommandRunner(GPGConnectorClientLocation location,
                                         std::chrono::milliseconds replyTimeout)
    : location_(location), replyTimeout_(replyTimeout),
      client_(ClientOptions{std::move(location), replyTimeout}) {}

int ClientCommandRunner::run(ClientCommand& command) {
    switch (command.action) {
    case ClientAction::help:
        std::fputs(ClientCommand::usage(runningCapabilities()).c_str(), stdout);
        return ClientExitStatus::success;
    case ClientAction::version:
        std::fputs(programVersionText("ondrik-gpg-client").c_str(), stdout);
        return ClientExitStatus::success;
    case ClientAction::raw:
        return runRaw();
    case ClientAction::request: {
        if (command.notice) {
            report(*command.notice);
        }
        const auto outcome = runRequest(command);
        if (!outcome) {
            report(outcome.error().message);
            std::fputs(advice_.c_str(), stderr);
            return exitStatusOf(outcome.error());
        }
        return *outcome ? ClientExitStatus::success : ClientExitStatus::signatureNotValid;
    }
    case ClientAction::lifecycle: {
        const auto outcome = runLifecycle(command);
        if (!outcome) {
            report(outcome.error().message);
            std::fputs(advice_.c_str(), stderr);
            return exitStatusOf(outcome.error());
        }
        return ClientExitStatus::success;
    }
    }
    return ClientExitStatus::failed;
}

std::optional<std::vector<std::string>> ClientCommandRunner::runningCapabilities() {
    Client quick(ClientOptions{location_, capabilityTimeout});
    const auto status = quick.status();
    if (!status) {
        return std::nullopt;
    }
    std::vector<std::string> capabilities;
    for (const ConnectorOperation operation : status->operations) {
        capabilities.emplace_back(ConnectorOperations::of(operation).capability);
    }
    return capabilities;
}

// The one command that builds its own request: the user's JSON goes out as it is.
int ClientCommandRunner::runRaw() {
    const auto request = readInput(ClientCommand::standardStream, ConnectorLimits::requestBytes,
                                   ConnectorLimits::requestBytes);
    if (!request) {
        report(request.error().message);
        return ClientExitStatus::failed;
    }
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        report(client.error().message);
        return exitStatusOf(client.error());
    }
    const auto reply = client->perform(request->span(), replyTimeout_);
    if (!reply) {
        report(reply.error().message);
        return ClientExitStatus::failed;
    }
    if (reply->kind == ReplyKind::error) {
        report(errorObjectFailure(reply->bytes).message);
        return ClientExitStatus::failed;
    }
    if (reply->kind == ReplyKind::none) {
        report(noReply().message);
        return ClientExitStatus::failed;
    }
    // Written apart from the line break, so the response (maybe a plaintext) is not copied
    // into memory that is never wiped.
    auto written = writeOutput(std::nullopt, reply->bytes.span());
    if (written) {
        written = writeText("\n");
    }
    if (!written) {
        report(written.error().message);
    }
    return written ? ClientExitStatus::success : ClientExitStatus::failed;
}

Result<bool> ClientCommandRunner::runRequest(ClientCommand& command) {
    if (const auto fresh = requireNewOutput(command.outputPath); !fresh) {
        return fail(fresh.error());
    }
    std::size_t allowance = ConnectorLimits::payloadBytes;
    for (auto [path, field] : {std::pair(&command.inputPath, &command.request.data),
                               std::pair(&command.signaturePath, &command.request.signature)}) {
        if (*path) {
            auto content = readInput(**path, allowance);
            if (!content) {
                return fail(content.error());
            }
            allowance -= content->size();
            *field = std::move(*content);
        }
    }
    if (const auto key = requireKeyData(command); !key) {
        return fail(key.error());
    }
    if (const auto returnable = requireReturnableOutput(command); !returnable) {
        return fail(returnable.error());
    }
    const auto known = command.request.knownOperation();
    if (known == ConnectorOperation::listKeys &&
        (!command.keyPatterns.empty() || command.secretKeysOnly)) {
        return presentSelectedKeys(command);
    }
    if (known == ConnectorOperation::verify && command.signatureKindGuessed &&
        !command.signaturePath && !OpenPGPArmor::isCleartextSigned(command.request.data->view())) {
        command.request.signatureKind = "inline";
    }
    if (const auto chosen = chooseDefaultSigner(command); !chosen) {
        return fail(chosen.error());
    }
    if (const auto selected = selectKeys(command.request); !selected) {
        return fail(selected.error());
    }
    auto answer = known == ConnectorOperation::importPublicKey ? importKey(command.request)
                                                               : decryptOrVerify(command);
    const bool encrypting = command.request.knownOperation() == ConnectorOperation::encrypt;
    if (!answer && encrypting && answer.error().code == ClientErrorCode::connector &&
        mayBeTheRecipients(answer.error())) {
        advice_ = recipientAdvice(command.request);
    }
    if (!answer && answer.error().connectorErrorCode == ConnectorErrorCode::outputTooLarge &&
        command.request.armor.value_or(true) && encrypting) {
        advice_ = translated("--binary writes the same message a quarter smaller.") + "\n";
    }
    if (!answer && answer.error().connectorErrorCode == ConnectorErrorCode::outputTooLarge &&
        command.request.knownOperation() == ConnectorOperation::sign &&
        command.request.signatureKind == "inline") {
        advice_ = translated("An inline signature always comes armored, --binary or not, so it "
                             "holds at most about 47 MiB that does not compress; a detached "
                             "signature (-b) holds any input.") +
                  "\n";
    }
    if (!answer) {
        return fail(failureOf(answer.error(), command.request));
    }
    return present(command, *answer);
}

ClientResult<CommandAnswer> ClientCommandRunner::decryptOrVerify(ClientCommand& command) {
    GPGConnectorRequest& request = command.request;
    if (request.knownOperation() != ConnectorOperation::decrypt) {
        return perform(client_, request);
    }
    const auto verifyAs = [&](const char* kind) {
        request.operation = ConnectorOperations::nameOf(ConnectorOperation::verify);
        request.signatureKind = kind;
        return perform(client_, request);
    };
    if (OpenPGPArmor::isCleartextSigned(request.data->view())) {
        return verifyAs("cleartext");
    }
    auto decrypted = perform(client_, request);
    // GnuPG finds no encrypted data in a message that is only signed.
    if (decrypted || decrypted.error().gnupgErrorCode != "GPG_ERR_NO_DATA") {
        return decrypted;
    }
    auto verified = verifyAs("inline");
    if (verified) {
        return verified;
    }
    request.operation = ConnectorOperations::nameOf(ConnectorOperation::decrypt);
    request.signatureKind.reset();
    return decrypted;
}

// The connector's reply names the key only; the keyring before and after tells whether the
// import changed it, as gpg's "not changed" does.
ClientResult<CommandAnswer> ClientCommandRunner::importKey(const GPGConnectorRequest& request) {
    const auto before = keyring();
    auto imported = client_.importPublicKey(bytesOf(request.data));
    if (!imported) {
        return imported.error();
    }
    const std::string shown = ClientText::shown(*imported);
    const auto after = client_.findKey(*imported);
    if (before && after && after->size() == 1 &&
        std::ranges::find(*before, after->front()) != before->end()) {
        return textAnswer(translated("Key %1 was already in the keyring, unchanged.", {shown}) +
                          "\n");
    }
    return textAnswer(translated("Imported %1", {shown}) + "\n");
}

Result<bool> ClientCommandRunner::presentSelectedKeys(const ClientCommand& command) {
    const auto listed = listKeys();
    if (!listed) {
        return fail(listed.error());
    }
    const auto selects = [&](const std::string& pattern, const Key& key) {
        return (!command.secretKeysOnly || key.hasSecretKey) && KeyPattern::matches(pattern, key);
    };
    std::vector<Key> selected;
    std::ranges::copy_if(*listed, std::back_inserter(selected), [&](const Key& key) {
        return command.keyPatterns.empty()
                   ? !command.secretKeysOnly || key.hasSecretKey
                   : std::ranges::any_of(command.keyPatterns, [&](const std::string& pattern) {
                         return selects(pattern, key);
                     });
    });
    const auto written = writeText(keysText(selected));
    if (!written) {
        return fail(written.error());
    }
    // As gpg: the keys found are listed, and a PATTERN that found none is still a mistake.
    for (const std::string& pattern : command.keyPatterns) {
        if (std::ranges::none_of(*listed, [&](const Key& key) { return selects(pattern, key); })) {
            return mistake("No key matches %1.", {pattern});
        }
    }
    return true;
}

Result<void> ClientCommandRunner::chooseDefaultSigner(ClientCommand& command) {
    GPGConnectorRequest& request = command.request;
    if (!command.defaultSigner || request.signerFingerprint) {
        return {};
    }
    const std::string path = DefaultSigningKey::configurationPath();
    std::ifstream file(path);
    const std::string configuration{std::istreambuf_iterator<char>(file),
                                    std::istreambuf_iterator<char>()};
    if (auto configured = DefaultSigningKey::configured(configuration)) {
        report(translated("Signing with the default key %1, the default-key of %2.",
                          {*configured, path}));
        request.signerFingerprint = std::move(*configured);
        return {};
    }
    const auto listed = listKeys();
    if (!listed) {
        return fail(listed.error());
    }
    const auto first = DefaultSigningKey::firstUsable(*listed);
    if (!first) {
        return mistake("No secret key of the keyring can sign; name the key to sign with: -u KEY");
    }
    report(translated(
        "Signing with the default key %1 (%2), the first secret key that can sign.",
        {first->fingerprint, first->userIDs.empty() ? first->keyID : first->userIDs.front()}));
    request.signerFingerprint = first->fingerprint;
    return {};
}

std::optional<Key> ClientCommandRunner::lookUp(const std::string& key) {
    auto found = client_.findKey(key);
    if (found && found->size() == 1) {
        return std::optional<Key>(std::move(found->front()));
    }
    return std::nullopt;
}

Result<void> ClientCommandRunner::selectKeys(GPGConnectorRequest& request) {
    return KeySelection::resolve(
        request, [&] { return listKeys(); }, advice_);
}

Result<std::vector<Key>> ClientCommandRunner::listKeys() {
    if (!listedKeys_) {
        auto listed = client_.listKeys();
        if (!listed) {
            GPGConnectorRequest listing;
            listing.operation = ConnectorOperations::nameOf(ConnectorOperation::listKeys);
            return fail(failureOf(listed.error(), listing));
        }
        listedKeys_ = std::move(*listed);
    }
    return *listedKeys_;
}

// GnuPG says only "Unusable public key"; the recipients' records say why.
std::string ClientCommandRunner::recipientAdvice(const GPGConnectorRequest& request) {
    std::string advice;
    for (const std::string& recipient :
         request.recipientFingerprints.value_or(std::vector<std::string>())) {
        if (const auto key = lookUp(recipient)) {
            advice += ClientText::unusableRecipient(*key);
        }
    }
    return advice;
}

namespace {

// As gpg users expect: a good signature stands, also from a key that nothing certifies or that
// expired after it signed; decryption already proved the message whole, so an unknown signer
// does not withhold a plaintext meant for the user.
bool contentStands(ClientText::SignatureVerdict verdict, const std::string& operation) {
    using ClientText::SignatureVerdict;
    return verdict == SignatureVerdict::good || verdict == SignatureVerdict::uncertified ||
           verdict == SignatureVerdict::expiredKey ||
           (verdict == SignatureVerdict::missingKey &&
            ConnectorOperations::named(operation) == ConnectorOperation::decrypt);
}

} // namespace

// True unless the signature of a verified or decrypted message is not valid.
Result<bool> ClientCommandRunner::present(const ClientCommand& command, CommandAnswer& answer) {
    if (answer.text) {
        const auto written = writeText(*answer.text);
        return written ? Result<bool>(true) : fail(written.error());
    }
    bool valid = true;
    const auto known = command.request.knownOperation();
    if (answer.verdict && (known == ConnectorOperation::verify ||
                           answer.verdict->state != SignatureState::notSigned)) {
        std::fputs(ClientText::verdict(*answer.verdict).c_str(), stderr);
        valid = contentStands(ClientText::verdictOf(*answer.verdict), command.request.operation);
    }
    if (answer.data && !valid && !command.writeInvalidContent) {
        report("The content was not written because its signature is not valid; --write-invalid "
               "writes it anyway.");
        return false;
    }
    if (answer.data) {
        const auto written = writeResult(command, *answer.data);
        if (!written) {
            return fail(written.error());
        }
    } else if (known != ConnectorOperation::verify) {
        return runnerFailure("The GPG Connector's response carries no data.");
    } else if (command.outputPath && !command.signaturePath &&
               (valid || command.writeInvalidContent)) {
        // An empty signed message is still a result: gpg creates the file, and scripts look for it.
        const auto written = writeOutput(command.outputPath, {});
        if (!written) {
            return fail(written.error());
        }
    }
    return valid;
}

Result<void> ClientCommandRunner::runLifecycle(ClientCommand& command) {
    GPGConnectorRequest& request = command.request;
    if (command.inputPath) {
        auto content = readInput(*command.inputPath);
        if (!content) {
            return fail(content.error());
        }
        const std::string name = *command.inputPath == ClientCommand::standardStream
                                     ? translated("Standard input")
                                     : *command.inputPath;
        if (auto usable = KeyChangeAdvice::checkCertificate(name, *content); !usable) {
            return usable;
        }
        request.data = std::move(*content);
    }
    if (auto usable = KeyChangeAdvice::checkParameters(request); !usable) {
        return usable;
    }
    if (const auto selected = selectKeys(request); !selected) {
        return fail(selected.error());
    }
    // gpg refuses a user ID the key has only after the user confirmed; the connector refuses
    // one it lacks without saying why.
    if (const auto known = request.knownOperation();
        known == ConnectorOperation::addUserID || known == ConnectorOperation::revokeUserID) {
        if (const auto keys = keyring()) {
            if (auto usable = KeyChangeAdvice::checkUserIDs(request, *keys); !usable) {
                return usable;
            }
        }
    }
    auto prepared = client_.prepareKeyChange(keyChangeOf(request));
    if (!prepared) {
        return fail(lifecycleRefusal(request.fingerprint.value_or(""),
                                     failureOf(prepared.error(), changeContext(request))));
    }
    request.fingerprint = prepared->change.key;
    if (!command.assumeYes) {
        if (auto confirmed = confirm(*prepared, request); !confirmed) {
            return confirmed;
        }
    }
    const auto changed = client_.performKeyChange(std::move(*prepared));
    if (!changed) {
        return fail(failureOf(changed.error(), changeContext(request)));
    }
    return writeText(keysText(*changed));
}

std::optional<std::vector<Key>> ClientCommandRunner::keyring() {
    auto listed = listKeys();
    return listed ? std::optional(std::move(*listed)) : std::nullopt;
}

// The connector says only that it found no single private key; the keyring says why.
Error ClientCommandRunner::lifecycleRefusal(const std::string& key, Error refusal) {
    if (ConnectorErrorCodes::of(refusal) != ConnectorErrorCode::keyNotFound) {
        return refusal;
    }
    if (const auto keys = keyring()) {
        if (auto advice = KeyChangeAdvice::unlocatedKey(key, *keys); !advice.empty()) {
            refusal.message = std::move(advice);
        }
    }
    return refusal;
}

// A declined change gives its token back, so no token is left behind that someone else could
// redeem within its minute. An accepted one leaves prepared to be performed.
Result<void> ClientCommandRunner::confirm(PreparedKeyChange& prepared,
                                          const GPGConnectorRequest& change) {
    const auto key = lookUp(prepared.change.key);
    std::string summary = ClientText::change(change, prepared.change.key, key);
    summary += translated("Answer before %1, when the confirmation expires.",
                          {ClientText::timestamp(prepared.expiresAt)}) +
               "\n";
    const auto answer = TerminalConfirmation::ask(summary, translated("Make this change? [y/N] "));
    if (answer && *answer) {
        return {};
    }
    (void)client_.discardKeyChange(std::move(prepared));
    if (!answer) {
        return fail(answer.error());
    }
    return fail(Error{runnerDomain, declinedChange, translated("Nothing was changed.")});
}

} // namespace ondrik
