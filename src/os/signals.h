// One file removed when SIGINT, SIGTERM or SIGHUP ends the process: the
// temporary file of a run, which must not outlive it.
#pragma once

#include <string>

namespace ocean {

// Installs the handlers: each removes the armed file, if any, then raises
// its signal again with the default action, so the process ends as that
// signal ends it (exit status 128 + the signal's number in a shell).
void remove_on_ending_signals();

// Arms the removal of path (one file at a time). False when path is too
// long to be kept for the handler.
bool arm_removal_on_signal(const std::string& path);

// Disarms it; whether it was armed.
bool disarm_removal_on_signal();

}  // namespace ocean
