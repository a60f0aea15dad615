// Go-style value formatting used by the error texts: %v of numbers, %q of
// strings and %T of dynamic values.
#pragma once

#include <string>
#include <string_view>

#include "protocols/driver.h"

namespace tarnel::gofmt {

// %v of a 64-bit float: shortest digits that read back exactly; exponent
// form ("1e+06", "2.5e-05") when the decimal exponent is below -4 or at
// least 6, plain otherwise ("123456", "0.0001"); "NaN", "+Inf", "-Inf".
std::string formatFloatV(double d);

// Shortest digits of d that read back exactly, laid out as 'e' (exponent,
// "1.5e+300"), 'f' (plain, "100000000000000000000") or 'g' (as formatFloatV).
std::string formatFloat(double d, char style);

// %v of a 32-bit float: shortest digits that read back as the same float.
std::string formatFloat32V(float f);

// %q: double quotes, backslash escapes for quote, backslash and anything not
// printable; invalid UTF-8 bytes as \x hex escapes.
std::string quote(std::string_view s);

// %T: one distinct type name per kind of dynamic value.
std::string typeName(const Value& v);

// %v of a dynamic value (numbers as above, strings unchanged, lists as [a b]).
std::string formatValueV(const Value& v);

}  // namespace tarnel::gofmt
