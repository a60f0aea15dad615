/*
 * Checks a metric's properties and encodes them as a PropertySet body. property_set_problem must
 * have returned an empty string before put_property_set_body runs, because the writing step reads
 * objects and type codes without testing them again.
 */
#include "property_set.h"

#include <cstdint>
#include <limits>

#include "../../json_writer.h"
#include "../../sparkplug_b/datatype_codes.h"
#include "../../sparkplug_b/wire_writer.h"
#include "int_conversion.h"

namespace brevmark {
namespace {

using namespace sparkplug_b;

// Field numbers of PropertySet and PropertyValue.
constexpr std::uint32_t kKeys = 1, kValues = 2;
// int_value; long, float, double and boolean values follow it.
constexpr std::uint32_t kType = 1, kIsNull = 2, kIntValue = 3, kStringValue = 8;

// Negative numbers and doubles are refused, and the upper bound makes the later cast to 32 bits
// lossless.
bool is_type_code(const JsonValue& type) {
    return type.is_unsigned() && type.as_unsigned() <= std::numeric_limits<std::uint32_t>::max();
}

// The value member that code selects, converted as for a metric value.
void put_member(std::string& out, std::uint32_t code, const JsonValue& value) {
    // write_scalar_value needs room for 11 bytes.
    char buf[16];
    if (char* end = write_scalar_value(buf, kIntValue, code, value)) {
        out.append(buf, static_cast<std::size_t>(end - buf));
        return;
    }
    // Codes without a scalar member end up here, so an array under the DataSet code is stored as
    // its JSON text.
    put_length_delimited(out, kStringValue, value.is_string() ? value.as_string() : compact_text(value));
}

void put_property_value(std::string& out, const JsonValue& entry) {
    const JsonValue* type = entry.find("type");
    const JsonValue* value = entry.find("value");
    bool has_type = type != nullptr && !type->is_null();
    bool has_value = value != nullptr && !value->is_null();
    // Built apart from out because its length has to be written before it.
    std::string body;
    if (has_type) {
        put_key(body, kType, 0);
        put_varint(body, type->as_unsigned());
    }
    put_key(body, kIsNull, 0);
    body.push_back(has_value ? 0 : 1);
    if (has_value) {
        // Without a type the value is written as a string, though no type field is added.
        put_member(body, has_type ? static_cast<std::uint32_t>(type->as_unsigned()) : datatype::kString, *value);
    }
    put_length_delimited(out, kValues, body);
}

}  // namespace

// Reports the first problem found. The value itself is not checked, since put_member can write
// whatever it holds.
std::string property_set_problem(const JsonValue& properties) {
    if (!properties.is_object()) return "properties must be an object or null";
    for (const JsonMember& m : properties.as_object()) {
        if (!m.value.is_object()) return "property \"" + m.key + "\" must be an object of type and value";
        const JsonValue* type = m.value.find("type");
        if (type != nullptr && !type->is_null() && !is_type_code(*type)) {
            return "property \"" + m.key + "\": type must be an integer from 0 to 4294967295 or null";
        }
    }
    return {};
}

void put_property_set_body(const JsonValue& properties, std::string& out) {
    const JsonObject& members = properties.as_object();
    // Keys and values are parallel lists matched by index, so both loops must cover the same
    // members in the same order.
    for (const JsonMember& m : members) put_length_delimited(out, kKeys, m.key);
    for (const JsonMember& m : members) put_property_value(out, m.value);
}

}  // namespace brevmark
