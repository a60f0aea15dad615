/*
 * Feeds JSON texts through read_json and checks the code that infer_datatype_internal gives the
 * parsed value, so the result also depends on how the reader classes numbers.
 */
#include "core/metrics/infer_datatype.h"

#include <gtest/gtest.h>

#include "json_reader.h"

namespace brevmark {
namespace {

TEST(InferDatatype, CodesByKindOfValue) {
    const struct {
        const char* json;
        std::uint32_t code;
    } cases[] = {
        {"true", 11}, {"false", 11},
        {"0", 4}, {"1", 4}, {"-1", 4}, {"255", 4}, {"65536", 4},
        {"-9223372036854775808", 4}, {"18446744073709551615", 4},
        {"18446744073709551616", 10}, {"-9223372036854775809", 10},
        {"1.0", 10}, {"2.5", 10}, {"1e2", 10}, {"-0", 10},
        {"null", 12}, {"\"x\"", 12}, {"\"123\"", 12}, {"\"true\"", 12},
        {"[]", 16}, {"[1,2]", 16}, {R"([{"a":1}])", 16},
        {R"({"x":[1,2],"y":[3,4]})", 16}, {R"({"x":1,"y":2})", 16},
        {R"({"x":[1]})", 12}, {R"({"x":[1],"columns":[],"rows":[]})", 16},
        {R"({"categories":[],"values":[]})", 16}, {R"({"Categories":[],"Values":[]})", 12},
        {R"({"columns":["a"]})", 12}, {R"({"rows":[[1]]})", 12},
        {"{}", 12}, {R"({"a":1})", 12},
    };
    for (const auto& c : cases) {
        // The reader returns -0 and 1e2 as doubles, so they expect 10 although their values are
        // whole.
        auto v = read_json(c.json);
        // A text that fails to parse ends the test here, before its value is used.
        ASSERT_TRUE(v.ok()) << c.json;
        EXPECT_EQ(infer_datatype_internal(v.value), c.code) << c.json;
    }
}

}  // namespace
}  // namespace brevmark
