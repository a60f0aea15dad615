// Start-up of the daemon, shared by the real entry point and test builds
// that add connectors of their own.
#pragma once

#include "core/connector.h"

namespace tarnel {

// The protocol rows of /connect.
ConnectorTable standardConnectors();

// Reads the options, builds the pool and the server, logs the start-up line
// and serves until a stop signal or a failed listener, then ends the
// process with exitProcess; never returns.
[[noreturn]] void runDaemon(int argc, char** argv, ConnectorTable connectors);

// The process's one way out: flushes the standard streams and ends with
// `status` (0 after help, version or a stop on a signal; 1 when the
// listener fails or a second stop signal comes; 2 for a setting the daemon
// cannot start with).
[[noreturn]] void exitProcess(int status);

}  // namespace tarnel
