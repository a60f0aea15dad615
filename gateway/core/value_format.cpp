/*
 * Turns a dynamic value into text by visiting its variant, either as a type name or as its
 * content. Lists and maps call formatValueV again for each element, so nested values come out in
 * the same form.
 */
#include "core/value_format.h"

#include "util/gofmt.h"

namespace tarnel::gofmt {

std::string typeName(const Value& v) {
    // std::visit needs an overload for each alternative of Storage, so a new kind of value must be
    // added here and in formatValueV.
    struct Visitor {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(bool) const { return "bool"; }
        std::string operator()(std::int64_t) const { return "int64"; }
        std::string operator()(std::uint64_t) const { return "uint64"; }
        std::string operator()(double) const { return "float64"; }
        std::string operator()(const std::string&) const { return "string"; }
        std::string operator()(const ValueList&) const { return "[]interface {}"; }
        std::string operator()(const ValueMap&) const { return "map[string]interface {}"; }
    };
    return std::visit(Visitor{}, v.v);
}

std::string formatValueV(const Value& v) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "<nil>"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return formatFloatV(d); }
        // No quotes or escapes, so a list of "a b" and "c" reads [a b c], the same as three texts.
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const ValueList& l) const {
            std::string out = "[";
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) out.push_back(' ');
                out += formatValueV(l[i]);
            }
            return out + "]";
        }
        std::string operator()(const ValueMap& m) const {
            std::string out = "map[";
            bool first = true;
            // ValueMap iterates in key order, so the text is stable: integer b=2 and list a=[1,
            // true] give map[a:[1 true] b:2].
            for (const auto& [k, val] : m) {
                if (!first) out.push_back(' ');
                first = false;
                out += k + ":" + formatValueV(val);
            }
            return out + "]";
        }
    };
    return std::visit(Visitor{}, v.v);
}

}  // namespace tarnel::gofmt
