/*
 * Prepares the process, parses the arguments into one command and returns the result of running it
 * as the exit status. The locale and translations are set up before parsing, because a parse error
 * is already reported with translated text.
 */
#include "client/ClientCommand.h"
#include "client/ClientCommandRunner.h"
#include "client/ClientExitStatus.h"
#include "client/ClientText.h"
#include "client/GPGConnectorClient.h"
#include "platform/Strings.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <sodium.h>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // A closed output pipe must end the program through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");
    ondrik::Strings::bindToExecutableLocation();
    // The call returns 1 when the library is already initialised, so just a negative value is a
    // failure.
    if (sodium_init() < 0) {
        std::fputs("ondrik-gpg-client: libsodium could not be initialised\n", stderr);
        return ondrik::ClientExitStatus::failed;
    }
    // Leaves out the program name. The views point into argv, which outlives the command.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command = ondrik::ClientCommand::parse(arguments);
    if (!command) {
        std::fprintf(stderr, "ondrik-gpg-client: %s\n%s\n",
                     ondrik::ClientText::shown(command.error().message).c_str(),
                     ondrik::Strings::translated("Try 'ondrik-gpg-client --help'.").c_str());
        return ondrik::ClientExitStatus::usageError;
    }
    ondrik::ClientCommandRunner runner(ondrik::GPGConnectorClientLocation::fromEnvironment(),
                                       ondrik::ClientCommandRunner::defaultReplyTimeout);
    return runner.run(*command);
}
