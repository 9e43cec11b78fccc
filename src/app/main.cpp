#include "app/DesktopModule.h"
#include "gpgme/GPGMEHelper.h"
#include "gpgme/GPGMELibrary.h"
#include "handler/ConnectorEngine.h"
#include "handler/GPGConnectorRequestHandler.h"
#include "platform/KeptBlocks.h"
#include "platform/Strings.h"
#include "platform/UnicodeText.h"
#include "protocol/ProgramVersion.h"
#include "service/ActivationSocket.h"
#include "service/HeadlessConnector.h"
#include "service/StdioChannel.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sodium.h>
#include <string>
#include <sys/prctl.h>
#include <utility>
#include <vector>

namespace {

using ondrik::Strings::translated;

constexpr const char* usage =
    "Usage: ondrik-gpg-connector [--window | --headless | --stdio | --check-for-updates |\n"
    "                             --version | --help]\n"
    "  (none)      the status window on a desktop (DISPLAY or WAYLAND_DISPLAY set),\n"
    "              otherwise --headless\n"
    "  --window    serve the main application and show the status window\n"
    "  --headless  serve the main application over the private socket until SIGTERM,\n"
    "              SIGINT or SIGHUP, without a window\n"
    "  --stdio     answer one JSON request per line of standard input\n"
    "  --check-for-updates\n"
    "              check the signed update information once and print the result\n"
    "  --version   print the version, the build and the protocol versions it speaks\n";

int runStdio(ondrik::HandlerDependencies dependencies) {
    ondrik::GPGConnectorRequestHandler handler(std::move(dependencies));
    ondrik::StdioChannel channel(handler, stdin, stdout);
    return channel.run() ? 0 : 1;
}

// Holds only when the option is the sole argument, so --window --stdio matches nothing and ends in
// the usage text with code 2.
bool isOption(int argc, char** argv, const char* option) {
    return argc == 2 && std::strcmp(argv[1], option) == 0;
}

// Empty counts as unset, so a DISPLAY without a value does not by itself bring up the window.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool hasDesktop() {
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// The machine's GPGME, loaded once: loading rewrites the process environment, which must happen
// before any other thread exists, and GPGME keeps its engine settings per process. Never closed,
// since a GPGME object may still be released while the process ends.
const ondrik::GPGMELibrary& loadGPGME() {
    static const auto* const library =
        new ondrik::GPGMELibrary(ondrik::GPGMELibrary::loadForThisProcess());
    return *library;
}

// What every handler of the program runs on: the machine's GnuPG through the one bridge, the
// program's bundle and its rules for confirmations.
ondrik::HandlerDependencies handlerDependencies(const ondrik::GPGMELibrary& gpgme) {
    ondrik::HandlerDependencies dependencies;
    dependencies.engine = ondrik::ConnectorEngine::on(std::make_shared<ondrik::GPGMEHelper>(gpgme));
    return dependencies;
}

enum class Mode { window, headless, stdio };

// Without an option: the window on a desktop, otherwise headless.
std::optional<Mode> modeOf(int argc, char** argv) {
    if (argc == 1) {
        return hasDesktop() ? Mode::window : Mode::headless;
    }
    for (const auto& [option, mode] :
         {std::pair("--window", Mode::window), std::pair("--headless", Mode::headless),
          std::pair("--stdio", Mode::stdio)}) {
        if (isOption(argc, argv, option)) {
            return mode;
        }
    }
    return std::nullopt;
}

int usageError(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "ondrik-gpg-connector: %s\n",
                     translated("takes one option, not %1.", {std::to_string(argc - 1)}).c_str());
    } else {
        std::fprintf(
            stderr, "ondrik-gpg-connector: %s\n",
            translated("unknown option %1.", {ondrik::UnicodeText::escapedForDisplay(argv[1])})
                .c_str());
    }
    std::fputs(translated(usage).c_str(), stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Pending confirmation tokens live in this process; another process of the
    // same user must not read them through ptrace or /proc.
    prctl(PR_SET_DUMPABLE, 0);
    // Before anything can start a thread or a child: this edits the environment, and no gpg may
    // see the variables. Only the headless mode serves on what was handed; the others close it.
    std::vector<ondrik::FileDescriptor> handedSockets = ondrik::takeHandedSockets();
    std::setlocale(LC_ALL, "");
    // A closed output pipe must end the program through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (sodium_init() < 0) {
        std::fputs("ondrik-gpg-connector: libsodium could not be initialised\n", stderr);
        return 1;
    }
    ondrik::Strings::bindToExecutableLocation();
    // Payloads of many MiB come in bursts of a few sizes; their blocks are kept for the next.
    ondrik::SecureMemory::keepLargeBlocksIn(ondrik::KeptBlocks::shared());
    if (isOption(argc, argv, "--version")) {
        std::fputs(ondrik::programVersionText("ondrik-gpg-connector").c_str(), stdout);
        return 0;
    }
    // Neither loads GPGME: loading logs, and they have nothing to ask of GnuPG.
    if (isOption(argc, argv, "--help")) {
        std::fputs(translated(usage).c_str(), stdout);
        return 0;
    }
    if (isOption(argc, argv, "--check-for-updates")) {
        return ondrik::DesktopModule::checkForUpdates();
    }
    const std::optional<Mode> mode = modeOf(argc, argv);
    if (!mode) {
        return usageError(argc, argv);
    }
    if (*mode != Mode::headless) {
        handedSockets.clear();
    }
    auto dependencies = handlerDependencies(loadGPGME());
    switch (*mode) {
    case Mode::stdio:
        return runStdio(std::move(dependencies));
    case Mode::window:
        return ondrik::DesktopModule::runWindow(argc, argv, std::move(dependencies));
    case Mode::headless:
        return ondrik::serveHeadless(std::move(dependencies), {std::move(handedSockets),
                                                               ondrik::quietPeriodOfThisProcess()});
    }
    return 2;
}
