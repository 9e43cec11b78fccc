#include "service/HeadlessConnector.h"

#include "platform/BundleInfo.h"
#include "platform/CodeSignature.h"
#include "platform/Log.h"
#include "service/ConnectorRuntimeCoordinator.h"
#include "service/GPGConnectorService.h"
#include "service/MainExecutor.h"
#include "service/StopSignalWatcher.h"

#include <cstdio>

namespace ondrik {

namespace {

using Log::Category;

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

} // namespace

int serveHeadless(HandlerDependencies dependencies) {
    RunLoop loop;
    // First, so that every thread started below leaves the stop signals to it.
    const StopSignalWatcher watcher([&loop] { loop.quit(); });
    if (!watcher.isWatching()) {
        Log::error(Category::app, "The stop signals could not be watched");
        return 1;
    }
    const BundleInfo& bundle = BundleInfo::main();
    GPGConnectorService service(GPGConnectorServiceSettings::forThisProcess(bundle, "headless"),
                                ClientRequirement::fromBundle(bundle), std::move(dependencies));
    ConnectorRuntimeCoordinator coordinator(
        [&service] { return service.start(); }, [&service] { service.stop(); },
        [&service](auto completion) { service.refreshRuntimeStatus(std::move(completion)); }, loop);

    int exitCode = 0;
    loop.post([&] {
        if (const auto started = coordinator.start(); !started) {
            const std::string reason = "The connector could not start: " + started.error().message;
            Log::error(Category::app, reason);
            // Whoever started it from a terminal or a script must learn why, log or not.
            if (!Log::reachesStandardError()) {
                std::fprintf(stderr, "%s\n", Log::escapedLine(reason).c_str());
            }
            exitCode = 1;
            loop.quit();
            return;
        }
        Log::info(Category::app, "Serving; endpoint " + service.endpointPath());
        coordinator.refresh(logStatus);
    });
    loop.run();
    coordinator.stop();
    return exitCode;
}

} // namespace ondrik
