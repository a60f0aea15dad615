#include "wire_rules.h"

#include <vector>

#include "../utf8.h"

namespace brevmark::sparkplug_b {
namespace {

enum class Kind : std::uint8_t { Unlisted, Varint, Fixed64, Fixed32, String, Bytes, Message, PackableVarint };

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
    Msg message = kPayload;  // for Kind::Message
    const char* name = "";
};

constexpr std::uint32_t kMaxListed = 20;

struct MessageShape {
    const char* name = "";
    Field fields[kMaxListed] = {};
};

struct Schema {
    MessageShape shapes[kMessageCount];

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
        add(kMetric, 10, Kind::Varint, "int_value");
        add(kMetric, 11, Kind::Varint, "long_value");
        add(kMetric, 12, Kind::Fixed32, "float_value");
        add(kMetric, 13, Kind::Fixed64, "double_value");
        add(kMetric, 14, Kind::Varint, "boolean_value");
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
        add(kDataSet, 3, Kind::PackableVarint, "types");
        add(kDataSet, 4, Kind::Message, "rows", kRow);

        shapes[kRow].name = "Payload.DataSet.Row";
        add(kRow, 1, Kind::Message, "elements", kDataSetValue);

        shapes[kDataSetValue].name = "Payload.DataSet.DataSetValue";
        add(kDataSetValue, 1, Kind::Varint, "int_value");
        add(kDataSetValue, 2, Kind::Varint, "long_value");
        add(kDataSetValue, 3, Kind::Fixed32, "float_value");
        add(kDataSetValue, 4, Kind::Fixed64, "double_value");
        add(kDataSetValue, 5, Kind::Varint, "boolean_value");
        add(kDataSetValue, 6, Kind::String, "string_value");
        add(kDataSetValue, 7, Kind::Message, "extension_value", kExtension);

        shapes[kTemplate].name = "Payload.Template";
        add(kTemplate, 1, Kind::String, "version");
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

constexpr Schema kSchema;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

class Checker {
public:
    bool message(const std::uint8_t* p, const std::uint8_t* end, Msg msg, int depth) {
        const MessageShape& shape = kSchema.shapes[msg];
        while (p < end) {
            std::uint64_t key;
            if (!varint(p, end, key)) return fail(shape, nullptr, "malformed or truncated key");
            if (key > 0xFFFFFFFFULL) return fail(shape, nullptr, "key above 32 bits");
            std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
            std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
            if (wire > kFixed32) return fail(shape, nullptr, "invalid wire type");
            if (number == 0) return fail(shape, nullptr, "field number 0");
            const Field* field = number < kMaxListed ? &shape.fields[number] : nullptr;
            if (field == nullptr || field->kind == Kind::Unlisted) {
                unlisted_seen_ = true;
                if (!skip(p, end, number, wire)) return fail(shape, nullptr, problem_);
                continue;
            }
            if (!listed(p, end, *field, wire, depth)) {
                if (!error_.empty()) return false;  // failed deeper down
                return fail(shape, field, problem_);
            }
        }
        return true;
    }

    const std::string& error() const { return error_; }
    bool unlisted_seen() const { return unlisted_seen_; }

private:
    bool listed(const std::uint8_t*& p, const std::uint8_t* end, const Field& field, std::uint32_t wire, int depth) {
        std::uint64_t ignored;
        switch (field.kind) {
            case Kind::Varint:
                if (wire != kVarint) return problem("wrong wire type");
                return varint(p, end, ignored) || problem("malformed or truncated varint");
            case Kind::Fixed64:
                if (wire != kFixed64) return problem("wrong wire type");
                return fixed(p, end, 8);
            case Kind::Fixed32:
                if (wire != kFixed32) return problem("wrong wire type");
                return fixed(p, end, 4);
            case Kind::PackableVarint: {
                if (wire == kVarint) return varint(p, end, ignored) || problem("malformed or truncated varint");
                if (wire != kLengthDelimited) return problem("wrong wire type");
                const std::uint8_t* body;
                if (!length_delimited(p, end, body)) return false;
                while (body < p) {
                    if (!varint(body, p, ignored)) return problem("malformed packed varint");
                }
                return true;
            }
            case Kind::String:
            case Kind::Bytes:
            case Kind::Message: {
                if (wire != kLengthDelimited) return problem("wrong wire type");
                const std::uint8_t* body;
                if (!length_delimited(p, end, body)) return false;
                if (field.kind == Kind::String) {
                    return is_valid_utf8(body, static_cast<std::size_t>(p - body)) ||
                           problem("string is not valid UTF-8");
                }
                if (field.kind == Kind::Message) {
                    if (depth + 1 > kMaxNesting) return problem("nesting deeper than 100 levels");
                    return message(body, p, field.message, depth + 1);
                }
                return true;
            }
            case Kind::Unlisted:
                break;
        }
        return true;
    }

    // Skips the value of an unlisted field; groups up to their end marker.
    bool skip(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number, std::uint32_t wire) {
        std::vector<std::uint32_t> open_groups;
        for (;;) {
            std::uint64_t ignored;
            const std::uint8_t* body;
            switch (wire) {
                case kVarint:
                    if (!varint(p, end, ignored)) return problem("malformed or truncated varint");
                    break;
                case kFixed64:
                    if (!fixed(p, end, 8)) return false;
                    break;
                case kFixed32:
                    if (!fixed(p, end, 4)) return false;
                    break;
                case kLengthDelimited:
                    if (!length_delimited(p, end, body)) return false;
                    break;
                case kStartGroup:
                    open_groups.push_back(number);
                    break;
                case kEndGroup:
                    if (open_groups.empty() || open_groups.back() != number) {
                        return problem("unmatched end-group marker");
                    }
                    open_groups.pop_back();
                    break;
                default:
                    return problem("invalid wire type");
            }
            if (open_groups.empty()) return true;
            std::uint64_t key;
            if (!varint(p, end, key)) return problem("unterminated group");
            if (key > 0xFFFFFFFFULL) return problem("key above 32 bits");
            number = static_cast<std::uint32_t>(key >> 3);
            wire = static_cast<std::uint32_t>(key & 7);
            if (number == 0) return problem("field number 0");
        }
    }

    static bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) {
        std::uint64_t result = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return false;
            std::uint8_t byte = *p++;
            if (i == 9 && byte > 1) return false;
            result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80)) {
                value = result;
                return true;
            }
        }
        return false;
    }

    bool fixed(const std::uint8_t*& p, const std::uint8_t* end, std::size_t width) {
        if (static_cast<std::size_t>(end - p) < width) return problem("fixed-width value cut short");
        p += width;
        return true;
    }

    bool length_delimited(const std::uint8_t*& p, const std::uint8_t* end, const std::uint8_t*& body) {
        std::uint64_t length;
        if (!varint(p, end, length)) return problem("malformed or truncated length");
        if (length > static_cast<std::uint64_t>(end - p)) return problem("length beyond the end of the input");
        body = p;
        p += length;
        return true;
    }

    bool problem(const char* what) {
        problem_ = what;
        return false;
    }

    bool fail(const MessageShape& shape, const Field* field, const char* what) {
        error_ = shape.name;
        if (field) {
            error_ += '.';
            error_ += field->name;
        }
        error_ += ": ";
        error_ += what;
        return false;
    }

    const char* problem_ = "";
    std::string error_;
    bool unlisted_seen_ = false;
};

void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Copies the listed fields of a checked message, dropping everything else.
void copy_listed(const std::uint8_t* p, const std::uint8_t* end, Msg msg, std::string& out) {
    const MessageShape& shape = kSchema.shapes[msg];
    std::vector<std::uint32_t> open_groups;
    while (p < end) {
        const std::uint8_t* field_start = p;
        std::uint64_t key = 0;
        int shift = 0;
        while (*p & 0x80) key |= static_cast<std::uint64_t>(*p++ & 0x7F) << (7 * shift++);
        key |= static_cast<std::uint64_t>(*p++) << (7 * shift);
        std::uint32_t number = static_cast<std::uint32_t>(key >> 3);
        std::uint32_t wire = static_cast<std::uint32_t>(key & 7);
        const Field* field = number < kMaxListed ? &shape.fields[number] : nullptr;
        bool keep = open_groups.empty() && field && field->kind != Kind::Unlisted;
        const std::uint8_t* value_start = p;
        std::uint64_t length = 0;
        switch (wire) {
            case kVarint:
                while (*p++ & 0x80) {
                }
                break;
            case kFixed64: p += 8; break;
            case kFixed32: p += 4; break;
            case kLengthDelimited:
                shift = 0;
                while (*p & 0x80) length |= static_cast<std::uint64_t>(*p++ & 0x7F) << (7 * shift++);
                length |= static_cast<std::uint64_t>(*p++) << (7 * shift);
                value_start = p;
                p += length;
                break;
            case kStartGroup: open_groups.push_back(number); break;
            case kEndGroup: open_groups.pop_back(); break;
        }
        if (!keep) continue;
        if (field->kind == Kind::Message) {
            std::string body;
            copy_listed(value_start, p, field->message, body);
            append_varint(out, key);
            append_varint(out, body.size());
            out += body;
        } else {
            out.append(reinterpret_cast<const char*>(field_start), static_cast<std::size_t>(p - field_start));
        }
    }
}

}  // namespace

WireCheck check_payload_wire(const std::uint8_t* data, std::size_t size) {
    Checker checker;
    WireCheck result;
    if (!checker.message(data, data + size, kPayload, 0)) result.error = checker.error();
    result.has_unlisted = checker.unlisted_seen();
    return result;
}

std::string strip_unlisted_fields(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size);
    copy_listed(data, data + size, kPayload, out);
    return out;
}

}  // namespace brevmark::sparkplug_b
