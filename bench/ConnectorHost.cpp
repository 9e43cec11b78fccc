// The connector's headless service for benchmarks: the same serving code as
// `ondrik-gpg-connector --headless`, but on an account home given on the command line, so
// that a benchmark never comes near the user's own keyring.

#include "gpgme/GPGEnvironment.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMELibrary.h"
#include "handler/ConnectorEngine.h"
#include "platform/KeptBlocks.h"
#include "service/ActivationSocket.h"
#include "service/HeadlessConnector.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <sodium.h>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: bench-connector-host ACCOUNT-HOME\n", stderr);
        return 2;
    }
    // The activation benchmark hands it a socket, as the user's service manager would.
    ondrik::HeadlessStart start{ondrik::takeHandedSockets(), ondrik::quietPeriodOfThisProcess()};
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) {
        std::fputs("bench-connector-host: libsodium could not be initialised\n", stderr);
        return 1;
    }
    ondrik::SecureMemory::keepLargeBlocksIn(ondrik::KeptBlocks::shared());
    ondrik::GPGEnvironment::replaceAccountHomeLookup(
        [home = std::string(argv[1])] { return std::optional<std::string>(home); });
    // Loaded before any other thread exists, as the connector does, and never closed.
    static const auto* const gpgme =
        new ondrik::GPGMELibrary(ondrik::GPGMELibrary::loadForThisProcess());
    ondrik::HandlerDependencies dependencies;
    dependencies.engine =
        ondrik::ConnectorEngine::on(std::make_shared<ondrik::GPGMEHelper>(*gpgme));
    return ondrik::serveHeadless(std::move(dependencies), std::move(start));
}
