/*
 * Runs one update check to its end and reports it on the terminal. A failure goes to standard
 * error with exit code 1; otherwise describe turns the status into text for standard output and
 * the code is 0.
 */
#include "app/UpdateCheckCommand.h"

#include "platform/BundleInfo.h"
#include "platform/Strings.h"
#include "update/ConnectorUpdateChecker.h"

#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <variant>

namespace ondrik::UpdateCheckCommand {

namespace {

using Strings::translated;

std::string describe(const ConnectorUpdateStatus& status) {
    using Status = ConnectorUpdateStatus;
    if (const auto* available = std::get_if<Status::Available>(&status.value)) {
        std::string text = translated("Version %1 is available: %2",
                                      {available->version, available->downloadURL.text});
        if (available->releaseNotes) {
            text += "\n" + translated("Release notes: %1", {available->releaseNotes->text});
        }
        return text;
    }
    if (const auto* manual = std::get_if<Status::ManualOnly>(&status.value)) {
        return translated("This build checks for updates by hand: %1", {manual->downloadURL.text});
    }
    // Whatever is neither Available nor ManualOnly ends here, so a new alternative needs its own
    // branch above or it is reported as up to date.
    return translated("The GPG Connector is up to date.");
}

} // namespace

int run() {
    // The promise turns the checker's callback into a blocking wait. It is declared before the
    // checker and so outlives it, as the callback holds a reference to it.
    std::promise<Result<ConnectorUpdateStatus>> done;
    ConnectorUpdateChecker checker;
    checker.check(BundleInfo::main(),
                  [&done](auto outcome) { done.set_value(std::move(outcome)); });
    const auto checked = done.get_future().get();
    if (!checked) {
        std::fprintf(stderr, "ondrik-gpg-connector: %s\n",
                     translated(checked.error().message.c_str()).c_str());
        return 1;
    }
    std::printf("%s\n", describe(*checked).c_str());
    return 0;
}

} // namespace ondrik::UpdateCheckCommand
