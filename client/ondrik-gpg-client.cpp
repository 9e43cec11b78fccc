#include "client/ClientCommand.h"
#include "client/ClientCommandRunner.h"
#include "client/GPGConnectorClient.h"

#include <csignal>
#include <cstdio>
#include <sodium.h>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // A closed output pipe must end the program through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) {
        std::fputs("ondrik-gpg-client: libsodium could not be initialised\n", stderr);
        return 1;
    }
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto command = ondrik::ClientCommand::parse(arguments);
    if (!command) {
        const std::string_view usage = ondrik::ClientCommand::usage();
        std::fprintf(stderr, "ondrik-gpg-client: %s\n\n%.*s", command.error().message.c_str(),
                     static_cast<int>(usage.size()), usage.data());
        return 2;
    }
    ondrik::ClientCommandRunner runner(ondrik::GPGConnectorClientLocation::fromEnvironment(),
                                       ondrik::ClientCommandRunner::defaultReplyTimeout);
    return runner.run(*command);
}
