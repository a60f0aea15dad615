// Go-style text forms of dynamic values for the error texts: %T and %v.
#pragma once

#include <string>

#include "core/value.h"

namespace tarnel::gofmt {

// %T: one distinct type name per kind of dynamic value.
std::string typeName(const Value& v);

// %v of a dynamic value (numbers as formatFloatV, strings unchanged, lists as [a b]).
std::string formatValueV(const Value& v);

}  // namespace tarnel::gofmt
