// The shape of the Sparkplug B messages on the wire: for each message, the
// fields it lists with their kind, and for message fields the message they
// hold.
#pragma once

#include <cstdint>

namespace brevmark::sparkplug_b::wire_schema {

// What the checker expects of a field's value, which is finer than the wire type: String and Bytes
// share one wire type, but only String must be valid UTF-8. Unlisted comes first and is the
// default, so a slot nobody fills means a field to skip. PackableVarint takes either a single
// varint or a length-delimited run of them.
enum class Kind : std::uint8_t { Unlisted, Varint, Fixed64, Fixed32, String, Bytes, Message, PackableVarint };

// The values index Schema::shapes, so kMessageCount must stay last: it sizes that array.
enum Msg : std::uint8_t {
    kPayload,
    kMetric,
    kMetaData,
    kPropertyValue,
    kPropertySet,
    kPropertySetList,
    kDataSet,
    kDataSetValue,
    kRow,
    kTemplate,
    kParameter,
    kExtension,
    kMessageCount
};

struct Field {
    Kind kind = Kind::Unlisted;
    // For other kinds this is a mere filler, kPayload, and must not be read; the checker looks at
    // it only once kind is Message.
    Msg message = kPayload;  // for Kind::Message
    const char* name = "";
};

// One more than the highest listed number, 19. Listing a field numbered 20 or above means raising
// this first; otherwise the write falls outside the array and kSchema fails to compile.
constexpr std::uint32_t kMaxListed = 20;

// Fields are stored at their own number, so a lookup is one array access and gaps remain Unlisted.
// Slot 0 stays empty, as field number 0 is refused before any lookup.
struct MessageShape {
    const char* name = "";
    Field fields[kMaxListed] = {};
};

struct Schema {
    MessageShape shapes[kMessageCount];

    // A Kind::Message entry must name its sub: left out, the nested bytes would be checked as a
    // Payload. Adding the same number twice keeps the later entry.
    constexpr void add(Msg m, std::uint32_t number, Kind kind, const char* name, Msg sub = kPayload) {
        shapes[m].fields[number] = Field{kind, sub, name};
    }

    constexpr Schema() {
        shapes[kPayload].name = "Payload";
        add(kPayload, 1, Kind::Varint, "timestamp");
        add(kPayload, 2, Kind::Message, "metrics", kMetric);
        add(kPayload, 3, Kind::Varint, "seq");
        add(kPayload, 4, Kind::String, "uuid");
        add(kPayload, 5, Kind::Bytes, "body");

        shapes[kMetric].name = "Payload.Metric";
        add(kMetric, 1, Kind::String, "name");
        add(kMetric, 2, Kind::Varint, "alias");
        add(kMetric, 3, Kind::Varint, "timestamp");
        add(kMetric, 4, Kind::Varint, "datatype");
        add(kMetric, 5, Kind::Varint, "is_historical");
        add(kMetric, 6, Kind::Varint, "is_transient");
        add(kMetric, 7, Kind::Varint, "is_null");
        add(kMetric, 8, Kind::Message, "metadata", kMetaData);
        add(kMetric, 9, Kind::Message, "properties", kPropertySet);
        // Fields 10 to 19 are the value members, and read_metric maps them to ValueView members by
        // position, so a change here needs the same change in its table.
        add(kMetric, 10, Kind::Varint, "int_value");
        add(kMetric, 11, Kind::Varint, "long_value");
        add(kMetric, 12, Kind::Fixed32, "float_value");
        add(kMetric, 13, Kind::Fixed64, "double_value");
        add(kMetric, 14, Kind::Varint, "boolean_value");
        // shown_text picks out fields 1, 15 and 16 of this message by number to bound their text,
        // so those numbers must agree with it.
        add(kMetric, 15, Kind::String, "string_value");
        add(kMetric, 16, Kind::Bytes, "bytes_value");
        add(kMetric, 17, Kind::Message, "dataset_value", kDataSet);
        add(kMetric, 18, Kind::Message, "template_value", kTemplate);
        add(kMetric, 19, Kind::Message, "extension_value", kExtension);

        shapes[kMetaData].name = "Payload.MetaData";
        add(kMetaData, 1, Kind::Varint, "is_multi_part");
        add(kMetaData, 2, Kind::String, "content_type");
        add(kMetaData, 3, Kind::Varint, "size");
        add(kMetaData, 4, Kind::Varint, "seq");
        add(kMetaData, 5, Kind::String, "file_name");
        add(kMetaData, 6, Kind::String, "file_type");
        add(kMetaData, 7, Kind::String, "md5");
        add(kMetaData, 8, Kind::String, "description");

        shapes[kPropertyValue].name = "Payload.PropertyValue";
        add(kPropertyValue, 1, Kind::Varint, "type");
        add(kPropertyValue, 2, Kind::Varint, "is_null");
        add(kPropertyValue, 3, Kind::Varint, "int_value");
        add(kPropertyValue, 4, Kind::Varint, "long_value");
        add(kPropertyValue, 5, Kind::Fixed32, "float_value");
        add(kPropertyValue, 6, Kind::Fixed64, "double_value");
        add(kPropertyValue, 7, Kind::Varint, "boolean_value");
        add(kPropertyValue, 8, Kind::String, "string_value");
        // Property sets hold values that may hold property sets again; only the nesting limit ends
        // this cycle.
        add(kPropertyValue, 9, Kind::Message, "propertyset_value", kPropertySet);
        add(kPropertyValue, 10, Kind::Message, "propertysets_value", kPropertySetList);
        add(kPropertyValue, 11, Kind::Message, "extension_value", kExtension);

        shapes[kPropertySet].name = "Payload.PropertySet";
        add(kPropertySet, 1, Kind::String, "keys");
        add(kPropertySet, 2, Kind::Message, "values", kPropertyValue);

        shapes[kPropertySetList].name = "Payload.PropertySetList";
        add(kPropertySetList, 1, Kind::Message, "propertyset", kPropertySet);

        shapes[kDataSet].name = "Payload.DataSet";
        add(kDataSet, 1, Kind::Varint, "num_of_columns");
        add(kDataSet, 2, Kind::String, "columns");
        // The one field that may come packed or as single varints.
        add(kDataSet, 3, Kind::PackableVarint, "types");
        add(kDataSet, 4, Kind::Message, "rows", kRow);

        shapes[kRow].name = "Payload.DataSet.Row";
        add(kRow, 1, Kind::Message, "elements", kDataSetValue);

        shapes[kDataSetValue].name = "Payload.DataSet.DataSetValue";
        // read_cell maps fields 1 to 7 by position, so these numbers and its table must match.
        add(kDataSetValue, 1, Kind::Varint, "int_value");
        add(kDataSetValue, 2, Kind::Varint, "long_value");
        add(kDataSetValue, 3, Kind::Fixed32, "float_value");
        add(kDataSetValue, 4, Kind::Fixed64, "double_value");
        add(kDataSetValue, 5, Kind::Varint, "boolean_value");
        add(kDataSetValue, 6, Kind::String, "string_value");
        add(kDataSetValue, 7, Kind::Message, "extension_value", kExtension);

        shapes[kTemplate].name = "Payload.Template";
        add(kTemplate, 1, Kind::String, "version");
        // Templates hold metrics, which may hold templates, a second cycle. The payload's metric
        // is at depth 1, its template at 2, that template's metric at 3, and so on up to the
        // limit.
        add(kTemplate, 2, Kind::Message, "metrics", kMetric);
        add(kTemplate, 3, Kind::Message, "parameters", kParameter);
        add(kTemplate, 4, Kind::String, "template_ref");
        add(kTemplate, 5, Kind::Varint, "is_definition");

        shapes[kParameter].name = "Payload.Template.Parameter";
        add(kParameter, 1, Kind::String, "name");
        add(kParameter, 2, Kind::Varint, "type");
        add(kParameter, 3, Kind::Varint, "int_value");
        add(kParameter, 4, Kind::Varint, "long_value");
        add(kParameter, 5, Kind::Fixed32, "float_value");
        add(kParameter, 6, Kind::Fixed64, "double_value");
        add(kParameter, 7, Kind::Varint, "boolean_value");
        add(kParameter, 8, Kind::String, "string_value");
        add(kParameter, 9, Kind::Message, "extension_value", kExtension);

        // The extension messages list no field: whatever they hold is skipped.
        shapes[kExtension].name = "extension";
    }
};

// Built at compile time and shared by every file that includes this header, so lookups need no
// set-up at run time.
inline constexpr Schema kSchema;

// The low three bits of a key. The checker refuses anything above kFixed32, so 6 and 7 are
// invalid. A float in field 12 has key 12 * 8 + 5 = 101, one byte; bytes in field 16 have 16 * 8 +
// 2 = 130, which takes two: 82 01.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

}  // namespace brevmark::sparkplug_b::wire_schema
