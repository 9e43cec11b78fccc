#pragma once

namespace ondrik::UpdateCheckCommand {

// Checks the signed update information once and prints the result; returns the exit code.
int run();

} // namespace ondrik::UpdateCheckCommand
