/*
 * Exports the two entry points, under unmangled names, through which the program runs the window
 * or the update check.
 */
#include "app/DesktopModule.h"
#include "app/OndrikGPGConnectorApp.h"
#include "app/UpdateCheckCommand.h"

#include <type_traits>
#include <utility>

// The program finds these by name; their types are checked against what it calls.
extern "C" {

[[gnu::visibility("default")]] int ondrik_desktop_run_window(int* argc, char** argv,
                                                             ondrik::HandlerDependencies* handler) {
    // Moves out of the caller's object, so handler must not be null and its contents are spent
    // afterwards.
    return ondrik::OndrikGPGConnectorApp::run(*argc, argv, std::move(*handler));
}

[[gnu::visibility("default")]] int ondrik_desktop_check_for_updates() {
    return ondrik::UpdateCheckCommand::run();
}
}

// A symbol lookup by name checks no types, so a changed signature has to fail here, at build time.
static_assert(
    std::is_same_v<decltype(ondrik_desktop_run_window), ondrik::DesktopModule::WindowEntry>);
static_assert(std::is_same_v<decltype(ondrik_desktop_check_for_updates),
                             ondrik::DesktopModule::UpdateCheckEntry>);
