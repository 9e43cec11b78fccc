#pragma once

#include "handler/GPGConnectorRequestHandler.h"

namespace ondrik {

// The window and the update check live in a module of their own beside the program, loaded only
// when one of them runs: the headless connector then maps neither Qt nor libcurl, and every gpg
// it starts is forked from a small process.
namespace DesktopModule {

// What the module exports, by these names.
using WindowEntry = int(int* argc, char** argv, HandlerDependencies* handler);
using UpdateCheckEntry = int();
inline constexpr const char* windowEntryName = "ondrik_desktop_run_window";
inline constexpr const char* updateCheckEntryName = "ondrik_desktop_check_for_updates";

// Each loads the module, checked as GPGME is, and returns the exit code of what it ran; when the
// module cannot be trusted or loaded, says so on standard error and returns 1.
int runWindow(int& argc, char** argv, HandlerDependencies handler);
int checkForUpdates();

} // namespace DesktopModule
} // namespace ondrik
