#include "gpgme/GPGMEHelper.h"
#include "handler/GPGConnectorRequestHandler.h"
#include "platform/Strings.h"
#include "service/StdioChannel.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sodium.h>

namespace {

constexpr const char* usage = "Usage: ondrik-gpg-connector --stdio\n"
                              "  --stdio  answer one JSON request per line of standard input\n";

int runStdio() {
    ondrik::GPGConnectorRequestHandler handler;
    ondrik::StdioChannel channel(handler, stdin, stdout);
    return channel.run() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A closed output pipe must end the program through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) {
        std::fputs("ondrik-gpg-connector: libsodium could not be initialised\n", stderr);
        return 1;
    }
    ondrik::Strings::bindToExecutableLocation();
    // Loading rewrites the process environment, which must happen before any
    // other thread exists.
    ondrik::GPGMEHelper::loadGPGME();
    if (argc == 2 && std::strcmp(argv[1], "--stdio") == 0) {
        return runStdio();
    }
    std::fputs(usage, argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
