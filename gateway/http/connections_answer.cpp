/*
 * Turns a list of connection reports into one JSON document by appending to a single string.
 * connectionsAnswer checks the method and writes the frame, writeEntry adds one object per report,
 * and the protocol and time texts come from the two public helpers. No state is kept between
 * calls.
 */
#include "http/connections_answer.h"

#include <ctime>

#include <fmt/format.h>

#include "api/json_writer.h"

namespace tarnel::http {
namespace {

// A time field: the text, or null for never.
void writeTime(std::string& out, std::int64_t unixMs) {
    // Zero stands for an event that has not happened, so it must not be shown as a date in 1970.
    if (unixMs <= 0) {
        out += "null";
        return;
    }
    json::writeString(out, utcTimeText(unixMs));
}

void writeEntry(std::string& out, const metrics::ConnectionReport& r) {
    out += "{\"connection_id\":";
    json::writeString(out, r.id);
    out += ",\"protocol\":";
    json::writeString(out, protocolOf(r.id));
    out += r.connected ? ",\"connected\":true" : ",\"connected\":false";
    out += ",\"created\":";
    writeTime(out, r.createdUnixMs);
    out += fmt::format(",\"reads\":{},\"writes\":{},\"failures\":{},\"reconnects\":{}", r.reads, r.writes,
                       r.failures, r.reconnects);
    out += ",\"last_error\":";
    // The error's time decides, not its text: an error with an empty message still appears as a
    // string.
    if (r.lastErrorUnixMs > 0) json::writeString(out, r.lastError);
    else out += "null";
    out += ",\"last_error_time\":";
    writeTime(out, r.lastErrorUnixMs);
    out += ",\"last_success\":";
    writeTime(out, r.lastSuccessUnixMs);
    out += ",\"round_trip_p50_ms\":";
    if (r.roundTrip) json::writeDouble(out, r.roundTrip->p50Ms);
    else out += "null";
    out += ",\"round_trip_p99_ms\":";
    if (r.roundTrip) json::writeDouble(out, r.roundTrip->p99Ms);
    else out += "null";
    out += '}';
}

}  // namespace

std::string protocolOf(std::string_view connectionId) {
    const std::string_view first = connectionId.substr(0, connectionId.find(':'));
    if (first == "modbus") {
        // The rest keeps its leading colon, so "modbus:tcp:x" leaves ":tcp:x" and matches; a bare
        // "modbus" leaves nothing and is returned as it is.
        const std::string_view rest = connectionId.substr(first.size());
        if (rest.starts_with(":tcp:")) return "modbus-tcp";
        if (rest.starts_with(":rtu:")) return "modbus-rtu";
    }
    return std::string(first);
}

std::string utcTimeText(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm tm{};
    // gmtime_r fills the caller's tm, so connection threads can format times at once. For 1500 the
    // seconds are 1 and the remainder 500, giving "1970-01-01T00:00:01.500Z".
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, unixMs % 1000);
}

HttpAnswer connectionsAnswer(std::string_view method, const std::vector<metrics::ConnectionReport>& reports) {
    if (method != "GET" && method != "HEAD") return methodNotAllowed();
    // With no reports the loop adds nothing and the list is still valid: {"connections":[]}.
    std::string out = "{\"connections\":[";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i > 0) out += ',';
        writeEntry(out, reports[i]);
    }
    out += "]}\n";
    return HttpAnswer{200, false, std::move(out)};
}

}  // namespace tarnel::http
