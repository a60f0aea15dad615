// Go-style formatting used by the error texts: %v of numbers and %q of
// strings. The forms of dynamic values are in core/value_format.h.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tarnel::gofmt
