// The JSON served at /debug/vars: the published process variables (see
// core/debug_vars.h) and the memory figures.
#pragma once

#include <string>

#include "core/debug_vars.h"

namespace tarnel::debugvars {

// The JSON object served at /debug/vars, variables in name order.
std::string render();

}  // namespace tarnel::debugvars
