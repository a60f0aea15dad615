/*
 * Checks the conversion between JSON values and data sets in both directions. JSON text is first
 * read into a value, then turned into a DataSet message and, separately, straight into serialized
 * bytes; the two results must agree byte for byte. Inputs without a usable table shape must be
 * refused by both routes without leaving partial output. In the other direction, hand-built
 * messages are written as JSON by a streaming writer and by way of a JSON value, and both must
 * give the same text.
 */
#include "message_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/metrics/dataset_json.h"
#include "json_reader.h"
#include "json_writer.h"

namespace brevmark {
namespace {

using DataSetValue = sparkplug_b::Payload_DataSet_DataSetValue;

// A readable form of a data set: columns, types, then rows of cells, each
// cell as its member: L (long), D (double), B (bool), S (string), I (int),
// F (float), - (none).
std::string describe(const DataSet& ds) {
    // A "?" after the count marks num_of_columns as unset, which would otherwise look the same as
    // an explicit 0.
    std::string out = "n=" + std::to_string(ds.num_of_columns()) + (ds.has_num_of_columns() ? "" : "?") + " cols=";
    for (const auto& c : ds.columns()) out += c + ",";
    out += " types=";
    for (auto t : ds.types()) out += std::to_string(t) + ",";
    for (const auto& row : ds.rows()) {
        // The bar is written before the cells, so a row without cells still shows up as a lone
        // bar.
        out += " |";
        for (const auto& cell : row.elements()) {
            switch (cell.value_case()) {
                case DataSetValue::kLongValue: out += " L" + std::to_string(cell.long_value()); break;
                case DataSetValue::kDoubleValue: {
                    std::string d;
                    // The JSON number writer keeps a trailing ".0", so a double 3 reads as D3.0
                    // and cannot be mistaken for an integer cell.
                    write_json_double(d, cell.double_value());
                    out += " D" + d;
                    break;
                }
                case DataSetValue::kBooleanValue: out += cell.boolean_value() ? " Btrue" : " Bfalse"; break;
                case DataSetValue::kStringValue: out += " S" + cell.string_value(); break;
                case DataSetValue::kIntValue: out += " I" + std::to_string(cell.int_value()); break;
                case DataSetValue::kFloatValue: out += " F"; break;
                default: out += " -"; break;
            }
        }
    }
    return out;
}

TEST(JsonToDataSet, AcceptedShapes) {
    // A column's type comes from its first row, and later cells are fitted to it. With 1, 2.5 and
    // "x" the type is 4, so the last two become 0; with 2.5 and 3 it is 10, so 3 becomes 3.0. A
    // leading null gives type 12, and a later 5 turns into the text "5". Rows given as objects
    // take their columns from the first object: in the second row of the b, a, c example, c is
    // dropped and the missing b becomes an empty cell. Column names come out sorted, with the
    // cells moved along with them.
    const struct {
        const char* json;
        const char* dataset;
    } cases[] = {
        {R"([{"t":1,"v":2.5},{"t":2}])", "n=2 cols=t,v, types=4,10, | L1 D2.5 | L2 -"},
        {R"([{"v":1},{"v":2.5},{"v":"x"}])", "n=1 cols=v, types=4, | L1 | L0 | L0"},
        {R"([{"v":2.5},{"v":3}])", "n=1 cols=v, types=10, | D2.5 | D3.0"},
        {R"([{"v":null},{"v":5}])", "n=1 cols=v, types=12, | - | S5"},
        {R"([true,false,1])", "n=1 cols=value, types=11, | Btrue | Bfalse | Bfalse"},
        {R"([1,"a"])", "n=1 cols=value, types=4, | L1 | L0"},
        {R"(["a",1])", "n=1 cols=value, types=12, | Sa | S1"},
        {R"([2,{"a":1}])", "n=1 cols=value, types=4, | L2 | L0"},
        {R"([-1])", "n=1 cols=value, types=4, | L18446744073709551615"},
        // Unsigned integers above 2^63-1 keep their value (the decoder shows
        // Int64 cells as such numbers, so they must come back unchanged).
        {R"([18446744073709551615])", "n=1 cols=value, types=4, | L18446744073709551615"},
        {R"([9223372036854775808, 2.0, true, "7"])", "n=1 cols=value, types=4, | L9223372036854775808 | L0 | L0 | L0"},
        {R"([1e2, 9007199254740993, "x"])", "n=1 cols=value, types=10, | D100.0 | D9007199254740992.0 | D0.0"},
        {R"(["s", true, 42, 2.5, 3.0, [1,2], {"b":1,"a":2}])",
         R"(n=1 cols=value, types=12, | Ss | Strue | S42 | S2.5 | S3.0 | S[1,2] | S{"a":2,"b":1})"},
        {R"([[1,2]])", "n=1 cols=value, types=12, | S[1,2]"},
        {R"({"x":[1,2],"y":[3.5,4.5]})", "n=2 cols=x,y, types=4,10, | L1 D3.5 | L2 D4.5"},
        {R"({"categories":["a","b"],"values":[1,2]})", "n=2 cols=category,value, types=12,4, | Sa L1 | Sb L2"},
        {R"({"columns":["b","a"],"rows":[[1,"x"],[2]]})", "n=2 cols=a,b, types=12,4, | Sx L1 | - L2"},
        {R"({"columns":["a","a"],"rows":[[1,"x"]]})", "n=1 cols=a, types=12, | Sx"},
        {R"({"columns":["a"],"rows":[[1,2,3]]})", "n=1 cols=a, types=4, | L1"},
        {R"({"x":[true],"y":[null],"categories":5})", "n=2 cols=x,y, types=11,12, | Btrue -"},
        {R"([{"b":true,"a":"s"},{"c":1,"a":"t"}])", "n=2 cols=a,b, types=12,11, | Ss Btrue | St -"},
        {R"([{}])", "n=0 cols= types= |"},
        {R"([{},{"a":1}])", "n=0 cols= types= | |"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = read_json(c.json);
        // Stops the test here on a reading error, since the conversions below need a parsed value.
        ASSERT_TRUE(v.ok()) << v.error;
        DataSet ds;
        ASSERT_TRUE(json_to_dataset(v.value, ds));
        EXPECT_EQ(describe(ds), c.dataset);
        // The library writes the message's bytes without building it.
        std::string body = "kept";
        ASSERT_TRUE(put_dataset_body(v.value, body));
        EXPECT_EQ(body, "kept" + ds.SerializeAsString());
    }
}

TEST(JsonToDataSet, ShapesThatGiveNothing) {
    // Shapes refused as a whole. Paired arrays must be nonempty and of equal length, and a first
    // element that is an object requires objects after it, so {"a":1} followed by 2 fails although
    // 2 followed by {"a":1} is accepted above. An object holding both x and y is judged by them
    // alone: with y not an array, the valid columns and rows beside them are not used instead.
    const char* cases[] = {
        "[]",
        "{}",
        "\"s\"",
        "1",
        "true",
        "null",
        R"({"x":[]})",
        R"({"x":[1,2],"y":[3]})",
        R"({"x":[1],"y":2})",
        R"({"x":[1],"y":2,"columns":["a"],"rows":[[1]]})",
        R"({"categories":["a"],"values":[]})",
        R"({"categories":"a","values":"b"})",
        R"({"columns":["a",5],"rows":[[1,2]]})",
        R"({"columns":["a"],"rows":[]})",
        R"({"columns":["a"],"rows":[1]})",
        R"({"columns":"a","rows":[[1]]})",
        R"({"x":[],"y":[]})",
        R"([{"a":1},2])",
        R"({"a":1})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        auto v = read_json(json);
        ASSERT_TRUE(v.ok()) << v.error;
        DataSet ds;
        // The leftover column shows that a refusal also clears the message, so a caller reusing a
        // DataSet does not see old columns.
        ds.add_columns("stale");
        EXPECT_FALSE(json_to_dataset(v.value, ds));
        EXPECT_EQ(ds.columns_size(), 0);
        std::string body = "kept";
        EXPECT_FALSE(put_dataset_body(v.value, body));
        // Unlike the message, the byte buffer must keep its earlier content exactly when nothing
        // is written.
        EXPECT_EQ(body, "kept");
    }
}

// Rows and cells whose lengths need two and three length bytes.
TEST(JsonToDataSet, LongRowsGiveTheMessageBytes) {
    std::string json = "[";
    // The text cell grows by 500 bytes a row. Lengths up to 127 take one byte, up to 16383 two,
    // and from 16384 three; row 0 therefore has a one-byte length, row 1 a two-byte one, and rows
    // from 33 on, with 16500 or more characters, a three-byte one.
    for (int r = 0; r < 40; ++r) {
        if (r) json += ',';
        json += "{\"a\":" + std::to_string(r) + ",\"s\":\"" + std::string(static_cast<std::size_t>(r * 500), 'x') +
                "\",\"d\":" + std::to_string(r) + ".5,\"b\":true}";
    }
    json += "]";
    auto v = read_json(json);
    ASSERT_TRUE(v.ok()) << v.error;
    DataSet ds;
    ASSERT_TRUE(json_to_dataset(v.value, ds));
    std::string body;
    ASSERT_TRUE(put_dataset_body(v.value, body));
    // A wrong size computed for a row or cell would shift the bytes after it, so comparing the
    // whole body covers the nested lengths as well.
    EXPECT_EQ(body, ds.SerializeAsString());
    // Guards the test's own premise: if the rows were made shorter, the three-byte lengths would
    // silently stop being covered.
    EXPECT_GT(body.size(), 16384u);
}

// Sets the column names only. Types and the column count stay unset, so the cases using it show
// that writing JSON does not depend on them.
DataSet make_dataset(std::initializer_list<const char*> columns) {
    DataSet ds;
    for (const char* c : columns) ds.add_columns(c);
    return ds;
}

TEST(DataSetToJson, RowsKeyedByColumnName) {
    struct Case {
        const char* what;
        DataSet ds;
        const char* json;
    };
    // Filled block by block because each message has to be built by calls, unlike the literal
    // tables above.
    std::vector<Case> cases;
    {
        DataSet ds = make_dataset({"a", "b"});
        auto* row = ds.add_rows();
        row->add_elements()->set_long_value(1);
        row->add_elements()->set_string_value("s");
        cases.push_back({"two columns", ds, R"([{"a":1,"b":"s"}])"});
    }
    {
        // Cells belong to columns by position: the first cell, 1, goes to b and the second, 2, to
        // a, and only the written members are sorted.
        DataSet ds = make_dataset({"b", "a"});
        auto* row = ds.add_rows();
        row->add_elements()->set_long_value(1);
        row->add_elements()->set_long_value(2);
        cases.push_back({"members in name order", ds, R"([{"a":2,"b":1}])"});
    }
    {
        DataSet ds = make_dataset({"a", "b"});
        auto* row = ds.add_rows();
        // Three cells against two columns: the third has no name to be written under and is left
        // out. The next row has one cell, so it has no member for b at all, not a null one.
        for (int i = 0; i < 3; ++i) row->add_elements()->set_int_value(7);
        ds.add_rows()->add_elements()->set_boolean_value(true);
        cases.push_back({"extra element dropped, short row", ds, R"([{"a":7,"b":7},{"a":true}])"});
    }
    {
        DataSet ds = make_dataset({"v", "f", "d", "n", "e", "i"});
        // A type and a count that contradict the six columns must have no effect on the output;
        // the kind of each cell decides how it is written.
        ds.add_types(99);
        ds.set_num_of_columns(42);
        auto* row = ds.add_rows();
        // The cell is unsigned, so -1 is stored, and written, as 18446744073709551615.
        row->add_elements()->set_long_value(static_cast<std::uint64_t>(-1));
        // A float is widened to double before it is written, which brings out the digits
        // 0.10000000149011612 instead of 0.1.
        row->add_elements()->set_float_value(0.1f);
        row->add_elements()->set_double_value(3);
        // JSON has no NaN, so the cell becomes null, as does the extension value below it.
        row->add_elements()->set_double_value(std::nan(""));
        row->add_elements()->mutable_extension_value();
        row->add_elements()->set_int_value(4294967295u);
        cases.push_back({"cell forms", ds,
                         R"([{"d":3.0,"e":null,"f":0.10000000149011612,"i":4294967295,"n":null,"v":18446744073709551615}])"});
    }
    {
        // The first row has cells for both columns named a, and the third cell, 3, wins over the
        // first. The short row ends before the second a, so its first cell, 4, stands. The row
        // without cells gives an empty object.
        DataSet ds = make_dataset({"a", "b", "a"});
        auto* row = ds.add_rows();
        row->add_elements()->set_long_value(1);
        row->add_elements()->set_long_value(2);
        row->add_elements()->set_long_value(3);
        auto* short_row = ds.add_rows();
        short_row->add_elements()->set_long_value(4);
        ds.add_rows();
        cases.push_back({"repeated name keeps the later cell", ds, R"([{"a":3,"b":2},{"a":4},{}])"});
    }
    {
        DataSet ds = make_dataset({"x\n", "q\""});
        // The only cell falls under the first name, so the second name is never written; the
        // infinity becomes null.
        ds.add_rows()->add_elements()->set_float_value(-std::numeric_limits<float>::infinity());
        cases.push_back({"escaped names, infinite float", ds, R"([{"x\n":null}])"});
    }
    cases.push_back({"no rows", make_dataset({"a"}), "[]"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string streamed;
        // The streaming writer has to sort and merge repeated names by itself, while the other
        // route gets there through a JSON value, so both are held to the same literal text.
        write_dataset_json(streamed, c.ds);
        EXPECT_EQ(streamed, c.json);
        std::string built;
        write_json_value(built, dataset_to_json(c.ds));
        EXPECT_EQ(built, c.json);
    }
}

}  // namespace
}  // namespace brevmark
