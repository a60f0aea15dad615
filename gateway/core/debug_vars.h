// Process variables that modules publish (the OPC UA client's counters, for
// one) and the command line; the HTTP layer serves them at /debug/vars with
// the memory figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/value.h"

namespace tarnel::debugvars {

void setCommandLine(int argc, char** argv);

// Publishes a variable computed on each request; a later call with the same
// name replaces it.
void publish(const std::string& name, std::function<Value()> read);

// A named counter, created at zero on first use and published under its
// name; the reference stays valid for the life of the process.
std::atomic<std::int64_t>& gauge(const std::string& name);

// Every published variable and "cmdline", read now, by name.
ValueMap snapshot();

}  // namespace tarnel::debugvars
