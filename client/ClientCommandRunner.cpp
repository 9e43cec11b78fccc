#include "client/ClientCommandRunner.h"

#include "client/ClientText.h"
#include "client/TerminalConfirmation.h"
#include "platform/FileDescriptor.h"
#include "protocol/JsonObjectReader.h"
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
constexpr std::size_t readChunk = 65'536;

Failure runnerFailure(std::string message) {
    return fail(Error{runnerDomain, 1, std::move(message)});
}

void report(std::string_view message) {
    std::fprintf(stderr, "ondrik-gpg-client: %.*s\n", static_cast<int>(message.size()),
                 message.data());
}

std::string systemMessage(int code) {
    return std::generic_category().message(code);
}

Result<void> readAll(int descriptor, SecureBytes& content, const std::string& name) {
    for (;;) {
        if (content.size() > maximumRequestFrameLength) {
            return runnerFailure(name + " is larger than the GPG Connector accepts.");
        }
        const std::size_t size = content.size();
        content.resize(size + readChunk);
        const ssize_t count = ::read(descriptor, content.data() + size, readChunk);
        content.resize(size + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (count == 0) {
            return {};
        }
        if (count < 0 && errno != EINTR) {
            return runnerFailure(name + " could not be read: " + systemMessage(errno) + ".");
        }
    }
}

Result<SecureBytes> readInput(const std::string& path) {
    SecureBytes content;
    if (path == ClientCommand::standardStream) {
        const auto read = readAll(STDIN_FILENO, content, "Standard input");
        return read ? Result<SecureBytes>(std::move(content)) : fail(read.error());
    }
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return runnerFailure(path + " could not be opened: " + systemMessage(errno) + ".");
    }
    const auto read = readAll(file.get(), content, path);
    return read ? Result<SecureBytes>(std::move(content)) : fail(read.error());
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
        return runnerFailure(*path + " already exists; choose another --output or remove it.");
    }
    return {};
}

// A new file, private because it may hold a decrypted message; removed again if the write
// fails, so no partial result is left behind.
Result<void> writeOutput(const std::optional<std::string>& path,
                         std::span<const std::uint8_t> bytes) {
    if (!path) {
        if (!writeAll(STDOUT_FILENO, bytes)) {
            return runnerFailure("Standard output could not be written: " + systemMessage(errno) +
                                 ".");
        }
        return {};
    }
    FileDescriptor file(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR));
    if (!file.valid()) {
        return runnerFailure(*path + " could not be created: " + systemMessage(errno) + ".");
    }
    if (!writeAll(file.get(), bytes) || ::close(file.release()) != 0) {
        const int error = errno;
        ::unlink(path->c_str());
        return runnerFailure(*path + " could not be written: " + systemMessage(error) + ".");
    }
    return {};
}

Result<void> writeText(const std::string& text) {
    return writeOutput(std::nullopt,
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string errorObjectDescription(const SecureBytes& bytes) {
    const auto object = parseJsonObject(bytes.view(), "error");
    if (object) {
        JsonObjectReader reader(*object, "error");
        if (auto description = reader.optionalString("description"); description) {
            return std::move(*description);
        }
    }
    return "The GPG Connector refused the request without saying why.";
}

constexpr const char* noReply = "The GPG Connector sent no reply to the request.";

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
    if (operation == "status") {
        return ClientText::status(response);
    }
    if (operation == "listKeys" || operation == "findKey") {
        return keysText(response.keys.value_or(std::vector<GPGConnectorKey>()));
    }
    if (operation == "importPublicKey") {
        return "Imported " + response.fingerprint.value_or("") + "\n";
    }
    return std::nullopt;
}

// True unless a verified signature is not valid.
Result<bool> present(const ClientCommand& command, const GPGConnectorResponse& response) {
    const std::string& operation = command.request.operation;
    if (const auto text = textOf(operation, response)) {
        const auto written = writeText(*text);
        return written ? Result<bool>(true) : fail(written.error());
    }
    if (operation == "verify" || (operation == "decrypt" && response.wasSigned.value_or(false))) {
        std::fputs(ClientText::verification(response).c_str(), stderr);
    }
    if (response.data) {
        const auto written = writeOutput(command.outputPath, response.data->span());
        if (!written) {
            return fail(written.error());
        }
    } else if (operation != "verify") {
        return runnerFailure("The GPG Connector's response carries no data.");
    }
    return operation != "verify" || response.signatureValid.value_or(false);
}

} // namespace

ClientCommandRunner::ClientCommandRunner(GPGConnectorClientLocation location,
                                         std::chrono::milliseconds replyTimeout)
    : location_(std::move(location)), replyTimeout_(replyTimeout) {}

int ClientCommandRunner::run(ClientCommand& command) {
    switch (command.action) {
    case ClientAction::help:
        std::fwrite(ClientCommand::usage().data(), 1, ClientCommand::usage().size(), stdout);
        return 0;
    case ClientAction::raw:
        return runRaw();
    case ClientAction::request: {
        const auto outcome = runRequest(command);
        if (!outcome) {
            report(outcome.error().message);
        }
        return outcome && *outcome ? 0 : 1;
    }
    case ClientAction::lifecycle: {
        const auto outcome = runLifecycle(command);
        if (!outcome) {
            report(outcome.error().message);
        }
        return outcome ? 0 : 1;
    }
    }
    return 1;
}

int ClientCommandRunner::runRaw() {
    const auto request = readInput(ClientCommand::standardStream);
    if (!request) {
        report(request.error().message);
        return 1;
    }
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        report(client.error().message);
        return 1;
    }
    const auto reply = client->perform(request->span(), replyTimeout_);
    if (!reply) {
        report(reply.error().message);
        return 1;
    }
    if (reply->kind == ReplyKind::error) {
        report(errorObjectDescription(reply->bytes));
        return 1;
    }
    if (reply->kind == ReplyKind::none) {
        report(noReply);
        return 1;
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
    return written ? 0 : 1;
}

Result<GPGConnectorResponse> ClientCommandRunner::exchange(GPGConnectorClient& client,
                                                           const GPGConnectorRequest& request) {
    const auto encoded = request.encode();
    if (!encoded) {
        return fail(encoded.error());
    }
    const auto reply = client.perform(encoded->span(), replyTimeout_);
    if (!reply) {
        return fail(reply.error());
    }
    if (reply->kind != ReplyKind::response) {
        return runnerFailure(reply->kind == ReplyKind::error ? errorObjectDescription(reply->bytes)
                                                             : noReply);
    }
    auto response = GPGConnectorResponse::decode(reply->bytes.span());
    if (!response) {
        return runnerFailure("The GPG Connector's response could not be read: " +
                             response.error().message);
    }
    if (!response->ok) {
        return runnerFailure(
            response->error.value_or("The GPG Connector reported a failure without a message."));
    }
    return response;
}

Result<bool> ClientCommandRunner::runRequest(ClientCommand& command) {
    if (const auto fresh = requireNewOutput(command.outputPath); !fresh) {
        return fail(fresh.error());
    }
    for (auto [path, field] : {std::pair(&command.inputPath, &command.request.data),
                               std::pair(&command.signaturePath, &command.request.signature)}) {
        if (*path) {
            auto content = readInput(**path);
            if (!content) {
                return fail(content.error());
            }
            *field = std::move(*content);
        }
    }
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        return fail(client.error());
    }
    const auto response = exchange(*client, command.request);
    if (!response) {
        return fail(response.error());
    }
    return present(command, *response);
}

Result<void> ClientCommandRunner::runLifecycle(ClientCommand& command) {
    GPGConnectorRequest& request = command.request;
    if (command.inputPath) {
        auto content = readInput(*command.inputPath);
        if (!content) {
            return fail(content.error());
        }
        request.data = std::move(*content);
    }
    auto client = GPGConnectorClient::connect(location_);
    if (!client) {
        return fail(client.error());
    }
    const std::string operation = request.operation;
    request.operation = "prepareLifecycleMutation";
    request.confirmationOperation = operation;
    auto prepared = exchange(*client, request);
    if (!prepared) {
        return fail(prepared.error());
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

// Presenting the token with any operation but its own discards it, so a declined change
// leaves no token behind that someone else could redeem within its minute.
Result<void> ClientCommandRunner::confirm(GPGConnectorClient& client,
                                          const GPGConnectorRequest& change,
                                          const GPGConnectorResponse& prepared) {
    GPGConnectorRequest lookup;
    lookup.protocolVersion = ProtocolVersions::maximum;
    lookup.operation = "findKey";
    lookup.fingerprint = change.fingerprint;
    auto found = exchange(client, lookup);
    std::optional<GPGConnectorKey> key;
    if (found && found->keys && found->keys->size() == 1) {
        key = std::move(found->keys->front());
    }
    std::string summary = ClientText::change(change, *change.fingerprint, key);
    if (prepared.confirmationExpiresAt) {
        summary += "Answer before " + ClientText::timestamp(*prepared.confirmationExpiresAt) +
                   ", when the confirmation expires.\n";
    }
    const auto answer = TerminalConfirmation::ask(summary, "Make this change? [y/N] ");
    if (answer && *answer) {
        return {};
    }
    GPGConnectorRequest discard;
    discard.protocolVersion = ProtocolVersions::maximum;
    discard.operation = "status";
    discard.destructiveConfirmationToken = change.destructiveConfirmationToken;
    (void)exchange(client, discard);
    return answer ? runnerFailure("Nothing was changed.") : fail(answer.error());
}

} // namespace ondrik
