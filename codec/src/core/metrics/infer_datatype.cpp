#include "infer_datatype.h"

#include "../../sparkplug_b/datatype_codes.h"

namespace brevmark {

std::uint32_t infer_datatype_internal(const JsonValue& value) {
    if (value.is_bool()) return datatype::kBoolean;
    if (value.is_integer()) return datatype::kInt64;
    if (value.is_double()) return datatype::kDouble;
    if (value.is_array()) return datatype::kDataSet;
    if (value.is_object()) {
        // Only the presence of the keys counts, in the order the DataSet
        // conversion tries the shapes.
        auto has = [&](const char* a, const char* b) { return value.find(a) && value.find(b); };
        if (has("x", "y") || has("categories", "values") || has("columns", "rows")) return datatype::kDataSet;
    }
    return datatype::kString;  // null, strings, other objects
}

}  // namespace brevmark
