#include "client/ClientCommandRunner.h"

#include "client/ClientExitStatus.h"
#include "client/ClientText.h"
#include "client/ConnectorMessage.h"
#include "client/KeyChangeAdvice.h"
#include "client/KeySelection.h"
#include "client/OpenPGPArmor.h"
#include "client/TerminalConfirmation.h"
#include "platform/FileDescriptor.h"
#include "platform/Strings.h"
#include "protocol/ConnectorErrorCode.h"
#include "protocol/JsonObjectReader.h"
#include "protocol/ProgramVersion.h"
#include "protocol/ProtocolVersions.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ondrik {

namespace {

constexpr const char* runnerDomain = "ondrik-gpg-client";
// The code of runnerDomain for a key change the user answered no to.
constexpr std::int64_t declinedChange = 2;
constexpr std::size_t readChunk = 65'536;
// Long enough for a running connector to answer status, short enough for --help.
constexpr std::chrono::seconds capabilityTimeout{2};

using Strings::translated;

Failure runnerFailure(const char* english, std::initializer_list<std::string_view> arguments = {}) {
    return fail(Error{runnerDomain, 1, translated(english, arguments)});
}

// Every message is in the user's language by now; any may carry text from the keyring.
void report(const std::string& message) {
    std::fprintf(stderr, "ondrik-gpg-client: %s\n", ClientText::shown(message).c_str());
}

int exitStatusOf(const Error& error) {
    const bool notRunning =
        error.domain == GPGConnectorClient::errorDomain &&
        error.code == static_cast<std::int64_t>(GPGConnectorClientError::connectorNotRunning);
    if (error.domain == runnerDomain && error.code == declinedChange) {
        return ClientExitStatus::declined;
    }
    const bool ambiguousKey =
        error.domain == KeySelection::errorDomain &&
        error.code == static_cast<std::int64_t>(KeySelection::KeySelectionError::severalMatches);
    if (ambiguousKey || error.domain == KeyChangeAdvice::errorDomain) {
        return ClientExitStatus::usageError;
    }
    return notRunning ? ClientExitStatus::connectorNotRunning : ClientExitStatus::failed;
}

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
            return runnerFailure("%1 could not be read: %2.", {name, systemMessage(errno)});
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
        return runnerFailure("%1 could not be opened: %2.", {path, systemMessage(errno)});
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
        return runnerFailure("%1 already exists; choose another --output or remove it.", {*path});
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
        return runnerFailure("%1 could not be created: %2.", {*path, systemMessage(errno)});
    }
    if (!writeAll(file.get(), bytes) || ::close(file.release()) != 0) {
        const int error = errno;
        ::unlink(path->c_str());
        return runnerFailure("%1 could not be written: %2.", {*path, systemMessage(error)});
    }
    return {};
}

Result<void> writeResult(const ClientCommand& command, const SecureBytes& data) {
    if (!command.binaryOutput) {
        return writeOutput(command.outputPath, data.span());
    }
    const auto binary = OpenPGPArmor::dearmored(data.view());
    return binary ? writeOutput(command.outputPath, binary->span()) : fail(binary.error());
}

Result<void> writeText(const std::string& text) {
    return writeOutput(std::nullopt,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A failure as the connector sent it, in its English, and in the user's language in message.
Error connectorFailure(Error sent, const GPGConnectorRequest& request) {
    sent.message = ConnectorMessage::localized(sent, request);
    return sent;
}

// The connector's error frame, which refuses a request before it is read.
Error errorObjectFailure(const SecureBytes& bytes, const GPGConnectorRequest& request) {
    const auto object = parseJsonObject(bytes.view(), "error");
    if (object) {
        JsonObjectReader reader(*object, "error");
        auto description = reader.optionalString("description");
        auto errorCode = reader.optionalString("errorCode");
        if (description || errorCode) {
            return connectorFailure(Error{runnerDomain, 1, std::move(description).value_or(""),
                                          std::move(errorCode).value_or("")},
                                    request);
        }
    }
    return Error{runnerDomain, 1,
                 translated("The GPG Connector refused the request without saying why.")};
}

Error noReply() {
    return Error{runnerDomain, 1, translated("The GPG Connector sent no reply to the request.")};
}

// Causes GnuPG gives when it will not encrypt to a recipient.
bool mayBeTheRecipients(const Error& failure) {
    const ConnectorErrorCode code = ConnectorErrorCodes::of(failure);
    return code == ConnectorErrorCode::keyUnusable || code == ConnectorErrorCode::gnupgFailed;
}

std::string keysText(const std::vector<GPGConnectorKey>& keys) {
    std::string text;
    for (const GPGConnectorKey& key : keys) {
        text += (text.empty() ? "" : "\n") + ClientText::key(key);
    }
    return text;
}

// The printed form of a response that carries text rather than a payload, when it has one.
std::optional<std::string> textOf(const std::string& operation,
                                  const GPGConnectorResponse& response) {
    const auto known = ConnectorOperations::named(operation);
    if (known == ConnectorOperation::status) {
        return ClientText::status(response);
    }
    if (known == ConnectorOperation::listKeys || known == ConnectorOperation::findKey) {
        return keysText(response.keys.value_or(std::vector<GPGConnectorKey>()));
    }
    if (known == ConnectorOperation::importPublicKey) {
        return translated("Imported %1", {ClientText::shown(response.fingerprint.value_or(""))}) +
               "\n";
    }
    return std::nullopt;
}

} // namespace

ClientCommandRunner::ClientCommandRunner(GPGConnectorClientLocation location,
                                         std::chrono::milliseconds replyTimeout)
    : location_(std::move(location)), replyTimeout_(replyTimeout) {}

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
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        return std::nullopt;
    }
    GPGConnectorRequest status;
    status.protocolVersion = ProtocolVersions::maximum;
    status.operation = ConnectorOperations::nameOf(ConnectorOperation::status);
    auto response = exchange(*client, status, capabilityTimeout);
    return response ? std::move(response->capabilities) : std::nullopt;
}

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
        report(errorObjectFailure(reply->bytes, GPGConnectorRequest()).message);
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

Result<GPGConnectorResponse> ClientCommandRunner::exchange(GPGConnectorClient& client,
                                                           const GPGConnectorRequest& request) {
    return exchange(client, request, replyTimeout_);
}

Result<GPGConnectorResponse> ClientCommandRunner::exchange(GPGConnectorClient& client,
                                                           const GPGConnectorRequest& request,
                                                           std::chrono::milliseconds timeout) {
    const auto encoded = request.encode();
    if (!encoded) {
        return fail(encoded.error());
    }
    const auto reply = client.perform(encoded->span(), timeout);
    if (!reply) {
        return fail(reply.error());
    }
    if (reply->kind != ReplyKind::response) {
        return fail(reply->kind == ReplyKind::error ? errorObjectFailure(reply->bytes, request)
                                                    : noReply());
    }
    auto response = GPGConnectorResponse::decode(reply->bytes.span());
    if (!response) {
        return runnerFailure("The GPG Connector's response could not be read: %1",
                             {response.error().message});
    }
    if (!response->ok) {
        // The connector speaks English; the client tells and decides the failure by its
        // errorCode. A connector of the previous release sends none: its English is shown as it
        // came, and the failure counts as gnupgFailed.
        return fail(connectorFailure(
            Error{runnerDomain, 1,
                  response->error.value_or(
                      translated("The GPG Connector reported a failure without a message.")),
                  response->errorCode.value_or(""), response->gnupgErrorCode.value_or("")},
            request));
    }
    return response;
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
    if (const auto returnable = requireReturnableOutput(command); !returnable) {
        return fail(returnable.error());
    }
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        return fail(client.error());
    }
    if (const auto selected = selectKeys(*client, command.request); !selected) {
        return fail(selected.error());
    }
    const auto response = exchange(*client, command.request);
    if (!response && command.request.knownOperation() == ConnectorOperation::encrypt &&
        client->connected() && mayBeTheRecipients(response.error())) {
        advice_ = recipientAdvice(*client, command.request);
    }
    if (!response &&
        ConnectorErrorCodes::of(response.error()) == ConnectorErrorCode::outputTooLarge &&
        command.request.armor.value_or(true) &&
        command.request.knownOperation() == ConnectorOperation::encrypt) {
        advice_ = translated("--binary writes the same message a quarter smaller.") + "\n";
    }
    if (!response) {
        return fail(response.error());
    }
    return present(*client, command, *response);
}

std::optional<GPGConnectorKey> ClientCommandRunner::lookUp(GPGConnectorClient& client,
                                                           const std::string& key) {
    GPGConnectorRequest lookup;
    lookup.protocolVersion = ProtocolVersions::maximum;
    lookup.operation = ConnectorOperations::nameOf(ConnectorOperation::findKey);
    lookup.fingerprint = key;
    auto found = exchange(client, lookup);
    if (found && found->keys && found->keys->size() == 1) {
        return std::optional<GPGConnectorKey>(std::move(found->keys->front()));
    }
    return std::nullopt;
}

Result<void> ClientCommandRunner::selectKeys(GPGConnectorClient& client,
                                             GPGConnectorRequest& request) {
    return KeySelection::resolve(
        request, [&] { return listKeys(client); }, advice_);
}

Result<std::vector<GPGConnectorKey>> ClientCommandRunner::listKeys(GPGConnectorClient& client) {
    if (!listedKeys_) {
        GPGConnectorRequest listing;
        listing.protocolVersion = ProtocolVersions::maximum;
        listing.operation = ConnectorOperations::nameOf(ConnectorOperation::listKeys);
        auto listed = exchange(client, listing);
        if (!listed) {
            return fail(listed.error());
        }
        listedKeys_ = std::move(listed->keys).value_or(std::vector<GPGConnectorKey>());
    }
    return *listedKeys_;
}

// GnuPG says only "Unusable public key"; the recipients' records say why.
std::string ClientCommandRunner::recipientAdvice(GPGConnectorClient& client,
                                                 const GPGConnectorRequest& request) {
    std::string advice;
    for (const std::string& recipient :
         request.recipientFingerprints.value_or(std::vector<std::string>())) {
        if (const auto key = lookUp(client, recipient)) {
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
Result<bool> ClientCommandRunner::present(GPGConnectorClient& client, const ClientCommand& command,
                                          const GPGConnectorResponse& response) {
    const std::string& operation = command.request.operation;
    if (const auto text = textOf(operation, response)) {
        const auto written = writeText(*text);
        return written ? Result<bool>(true) : fail(written.error());
    }
    bool valid = true;
    const auto known = command.request.knownOperation();
    if (known == ConnectorOperation::verify ||
        (known == ConnectorOperation::decrypt && response.wasSigned.value_or(false))) {
        const auto signer =
            response.signerKeyID ? lookUp(client, *response.signerKeyID) : std::nullopt;
        std::fputs(ClientText::verdict(response, signer).c_str(), stderr);
        valid = contentStands(ClientText::verdictOf(response, signer), operation);
    }
    if (response.data && !valid && !command.writeInvalidContent) {
        report("The content was not written because its signature is not valid; --write-invalid "
               "writes it anyway.");
        return false;
    }
    if (response.data) {
        const auto written = writeResult(command, *response.data);
        if (!written) {
            return fail(written.error());
        }
    } else if (known != ConnectorOperation::verify) {
        return runnerFailure("The GPG Connector's response carries no data.");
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
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        return fail(client.error());
    }
    if (const auto selected = selectKeys(*client, request); !selected) {
        return fail(selected.error());
    }
    // gpg refuses a user ID the key has only after the user confirmed; the connector refuses
    // one it lacks without saying why.
    if (const auto known = request.knownOperation();
        known == ConnectorOperation::addUserID || known == ConnectorOperation::revokeUserID) {
        if (const auto keys = keyring(*client)) {
            if (auto usable = KeyChangeAdvice::checkUserIDs(request, *keys); !usable) {
                return usable;
            }
        }
    }
    const std::string operation = request.operation;
    request.operation = ConnectorOperations::nameOf(ConnectorOperation::prepareLifecycleMutation);
    request.confirmationOperation = operation;
    auto prepared = exchange(*client, request);
    if (!prepared) {
        return fail(lifecycleRefusal(*client, request.fingerprint.value_or(""), prepared.error()));
    }
    if (!prepared->confirmationChallenge || !prepared->fingerprint) {
        return runnerFailure("The GPG Connector issued no confirmation for the change.");
    }
    request.operation = operation;
    request.confirmationOperation.reset();
    request.fingerprint = prepared->fingerprint;
    request.destructiveConfirmationToken = prepared->confirmationChallenge;
    if (!command.assumeYes) {
        if (auto confirmed = confirm(*client, request, *prepared); !confirmed) {
            return confirmed;
        }
    }
    const auto changed = exchange(*client, request);
    if (!changed) {
        return fail(changed.error());
    }
    return writeText(keysText(changed->keys.value_or(std::vector<GPGConnectorKey>())));
}

std::optional<std::vector<GPGConnectorKey>>
ClientCommandRunner::keyring(GPGConnectorClient& client) {
    auto listed = listKeys(client);
    return listed ? std::optional(std::move(*listed)) : std::nullopt;
}

// The connector says only that it found no single private key; the keyring says why.
Error ClientCommandRunner::lifecycleRefusal(GPGConnectorClient& client, const std::string& key,
                                            Error refusal) {
    if (ConnectorErrorCodes::of(refusal) != ConnectorErrorCode::keyNotFound ||
        !client.connected()) {
        return refusal;
    }
    if (const auto keys = keyring(client)) {
        if (auto advice = KeyChangeAdvice::unlocatedKey(key, *keys); !advice.empty()) {
            refusal.message = std::move(advice);
        }
    }
    return refusal;
}

// Presenting the token with any operation but its own discards it, so a declined change
// leaves no token behind that someone else could redeem within its minute.
Result<void> ClientCommandRunner::confirm(GPGConnectorClient& client,
                                          const GPGConnectorRequest& change,
                                          const GPGConnectorResponse& prepared) {
    const auto key = lookUp(client, *change.fingerprint);
    std::string summary = ClientText::change(change, *change.fingerprint, key);
    if (prepared.confirmationExpiresAt) {
        summary += translated("Answer before %1, when the confirmation expires.",
                              {ClientText::timestamp(*prepared.confirmationExpiresAt)}) +
                   "\n";
    }
    const auto answer = TerminalConfirmation::ask(summary, translated("Make this change? [y/N] "));
    if (answer && *answer) {
        return {};
    }
    GPGConnectorRequest discard;
    discard.protocolVersion = ProtocolVersions::maximum;
    discard.operation = ConnectorOperations::nameOf(ConnectorOperation::status);
    discard.destructiveConfirmationToken = change.destructiveConfirmationToken;
    (void)exchange(client, discard);
    if (!answer) {
        return fail(answer.error());
    }
    return fail(Error{runnerDomain, declinedChange, translated("Nothing was changed.")});
}

} // namespace ondrik
