// Start-up of the daemon, shared by the real entry point and test builds
// that add connectors of their own.
#pragma once

#include "core/connector.h"

namespace tarnel {

// The protocol rows of /connect.
ConnectorTable standardConnectors();

// Builds the pool and the server, logs the start-up line and serves on port
// 9600 until the listener fails; never returns.
[[noreturn]] void runDaemon(int argc, char** argv, ConnectorTable connectors);

}  // namespace tarnel
