/*
 * Runs the connector without a window, as tasks on one run loop. The first task tries to start the
 * service; it then serves, posts itself again to wait its turn, or records an exit code and quits
 * the loop. While serving on an activation socket, a further task keeps checking whether the
 * service has been quiet long enough to leave. A stop signal quits the same loop, so in each case
 * serveHeadless goes on to stop the service and return the recorded code, which is 0 unless a
 * failed start set another.
 */
#include "service/HeadlessConnector.h"

#include "platform/AsciiText.h"
#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Log.h"
#include "service/ConnectorRuntimeCoordinator.h"
#include "service/GPGConnectorService.h"
#include "service/InstanceLock.h"
#include "service/MainExecutor.h"
#include "service/StopSignalWatcher.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace ondrik {

namespace {

using Log::Category;

// How often one that waits its turn looks whether the other connector has ended.
constexpr std::chrono::seconds lockPollInterval(1);

// Missing GPGME is only logged: the connector keeps serving.
void logStatus(const GPGConnectorRuntimeStatus& status) {
    if (!status.isGPGMEAvailable) {
        Log::error(Category::app, std::string("GPGME is unavailable; requests will fail until it "
                                              "is installed (apt install ") +
                                      ONDRIK_GPGME_PACKAGE + ")");
        return;
    }
    Log::info(Category::app, "GPGME " + status.gpgmeVersion.value_or("(unknown)") + ", GnuPG " +
                                 status.gpgVersion.value_or("(not found)"));
}

// Whoever started it from a terminal or a script must learn why, log or not.
void tellTheCaller(Log::Level level, const std::string& text) {
    Log::write(level, Category::app, text);
    // Printed only when the log does not already show its lines there, or the caller would read
    // the text twice.
    if (!Log::standardErrorShowsTheLines()) {
        std::fprintf(stderr, "%s\n", Log::escapedLine(text).c_str());
    }
}

// The domain is compared too, since another domain may use the same number for a different
// failure.
bool servedElsewhere(const Error& error) {
    return error.domain == InstanceLock::errorDomain &&
           error.code == InstanceLock::alreadyRunningCode;
}

// The service on the run loop: started once, or again each second while another connector
// serves and this one holds the activation socket; then left when quiet, if activated.
class HeadlessRun {
public:
    // The coordinator's callbacks use service_ through this, so service_ is declared before it and
    // outlives it. The sockets are handed over here because the first start is what checks them.
    HeadlessRun(RunLoop& loop, HandlerDependencies dependencies, HeadlessStart start)
        : loop_(loop), quietPeriod_(start.quietPeriod),
          service_(GPGConnectorServiceSettings::forThisProcess(BundleInfo::main(), "headless"),
                   ClientRequirement::fromBundle(BundleInfo::main()), std::move(dependencies)),
          coordinator_(
              [this] { return service_.start(); }, [this] { service_.stop(); },
              [this](auto completion) { service_.refreshRuntimeStatus(std::move(completion)); },
              loop) {
        service_.handOver(std::move(start.handedSockets));
    }

    void start() {
        const auto started = coordinator_.start();
        if (started) {
            Log::info(Category::app, "Serving; endpoint " + service_.endpointPath());
            coordinator_.refresh(logStatus);
            // Only a connector that the service manager starts on demand leaves by itself; one on
            // its own socket stays until a stop signal.
            if (service_.holdsActivationSocket()) {
                loop_.postAfter(quietPeriod_, [this] { leaveWhenQuiet(); });
            }
        } else if (servedElsewhere(started.error()) && service_.holdsActivationSocket()) {
            // This branch comes round every second, so the notice is logged the first time only.
            if (!std::exchange(waitLogged_, true)) {
                Log::info(Category::app, "Waiting to serve until the other connector ends: " +
                                             started.error().message);
            }
            // Posting instead of sleeping keeps the loop free, so a stop signal also ends the
            // wait.
            loop_.postAfter(lockPollInterval, [this] { start(); });
        } else if (servedElsewhere(started.error())) {
            tellTheCaller(Log::Level::info, started.error().message + " This one leaves.");
            leave(servedElsewhereExitStatus);
        } else {
            tellTheCaller(Log::Level::error,
                          "The connector could not start: " + started.error().message);
            leave(1);
        }
    }

    int stop() {
        coordinator_.stop();
        return exitCode_;
    }

private:
    void leaveWhenQuiet() {
        // An empty answer means the listener already accepts no more, so leaving has to follow.
        // Otherwise the answer is the earliest time at which another look can succeed.
        const auto remaining = service_.retireIfQuiet(quietPeriod_);
        if (remaining) {
            loop_.postAfter(*remaining, [this] { leaveWhenQuiet(); });
            return;
        }
        Log::info(Category::app, "Nothing to do for a while; leaving until the next connection");
        leave(0);
    }

    // Only ends the loop; serveHeadless stops the service afterwards, outside the task that called
    // this.
    void leave(int exitCode) {
        exitCode_ = exitCode;
        loop_.quit();
    }

    RunLoop& loop_;
    std::chrono::milliseconds quietPeriod_;
    GPGConnectorService service_;
    ConnectorRuntimeCoordinator coordinator_;
    bool waitLogged_ = false;
    int exitCode_ = 0;
};

} // namespace

std::chrono::milliseconds quietPeriodOfThisProcess() {
    const char* value = std::getenv("ONDRIK_GPG_CONNECTOR_QUIET_SECONDS");
    const auto seconds = value == nullptr ? std::nullopt : AsciiText::decimalNumber(value);
    // A day at most: nobody waits longer, and the milliseconds stay far from overflowing.
    constexpr std::int64_t longest = 86'400;
    // A value out of range is not clamped: 90 gives 90 seconds, while 0 and 86401 both give the
    // default, as an unset variable does.
    if (seconds && *seconds > 0 && *seconds <= longest) {
        return std::chrono::seconds(*seconds);
    }
    return HeadlessStart{}.quietPeriod;
}

int serveHeadless(HandlerDependencies dependencies, HeadlessStart start) {
    // Declared first so that it is destroyed last: the watcher and the run both keep references to
    // it.
    RunLoop loop;
    // First, so that every thread started below leaves the stop signals to it.
    const StopSignalWatcher watcher([&loop] { loop.quit(); });
    // Without the watcher no stop signal would quit the loop, and run.stop would not get to remove
    // the endpoint file.
    if (!watcher.isWatching()) {
        Log::error(Category::app, "The stop signals could not be watched");
        return 1;
    }
    HeadlessRun run(loop, std::move(dependencies), std::move(start));
    // Posted, so that a start that fails quits a loop that is already running.
    loop.post([&run] { run.start(); });
    loop.run();
    return run.stop();
}

} // namespace ondrik
