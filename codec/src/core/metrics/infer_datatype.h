// Proposes a Sparkplug datatype code for a JSON value: integers Int64 (4),
// other numbers Double (10), booleans Boolean (11), arrays and table-shaped
// objects DataSet (16), everything else String (12).
#pragma once

#include <cstdint>

#include "../../json_value.h"

namespace brevmark {

std::uint32_t infer_datatype_internal(const JsonValue& value);

}  // namespace brevmark
