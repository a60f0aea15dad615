/*
 * Turns the pointer-and-size results of the core decoder and encoder into std::string results, and
 * renders what the two metrics JSON readers hand to their callbacks as lines of text. Both
 * readings pass a MetricJson through the same describe(), so their results can be compared line by
 * line.
 */
#include "sessions.h"

#include "core/session/decode.h"
#include "core/session/encode.h"
#include "json_records.h"
#include "json_writer.h"
#include "metrics_json_reader.h"
#include "usual_metrics_json_reader.h"

namespace brevmark {

Result<std::string> decode_payload_internal(const std::vector<std::uint8_t>& payload) {
    auto decoded = decode_payload_text(payload.data(), payload.size());
    if (!decoded.ok()) return Result<std::string>::failure(std::move(decoded.error));
    return Result<std::string>::success(std::string(decoded.value.text.get(), decoded.value.size));
}

Result<std::string> encode_payload_internal(std::uint64_t timestamp, std::uint64_t seq, std::string_view metrics_json) {
    auto encoded = encode_payload_bytes(timestamp, seq, metrics_json);
    if (!encoded.ok()) return Result<std::string>::failure(std::move(encoded.error));
    const auto* data = reinterpret_cast<const char*>(encoded.value.data.get());
    // Built from pointer and size because the encoding is binary: a zero byte in it must not end
    // the copy.
    return Result<std::string>::success(std::string(data, encoded.value.size));
}

namespace {

// Absent parts are spelled out, so a missing alias reads "no alias" and differs from "alias 0".
std::string describe(const MetricJson& m) {
    std::string out = m.name ? "name " + std::string(*m.name) : "no name";
    out += m.alias ? " alias " + std::to_string(*m.alias) : " no alias";
    out += m.datatype ? " datatype " + std::to_string(*m.datatype) : " no datatype";
    // Tested before value, so a metric that has rows is written from them.
    if (m.rows != nullptr) {
        JsonArray rows;
        for (const JsonRow& row : *m.rows) {
            JsonObject members;
            for (const auto& [key, value] : row) members.push_back(JsonMember{std::string(key), *value});
            rows.emplace_back(std::move(members));
        }
        out += " value ";
        write_json_value(out, JsonValue(std::move(rows)));
    } else if (m.value) {
        out += " value ";
        write_json_value(out, *m.value);
    } else {
        out += " no value";
    }
    return out;
}

}  // namespace

MetricsRead read_metrics_general(std::string_view text) {
    MetricsRead result;
    // The general reader returns the text of a problem, so empty means read. Metrics handed over
    // before a problem would stay in the list.
    result.read = read_metrics_json(text, [&](MetricJson& m) { result.metrics.push_back(describe(m)); }).empty();
    return result;
}

MetricsRead read_metrics_usual(std::string_view text) {
    MetricsRead result;
    result.read = read_usual_metrics_json(text, [&](MetricJson& m) { result.metrics.push_back(describe(m)); });
    return result;
}

}  // namespace brevmark
