// JSON string literals, written by hand where the edge node builds JSON text
// itself (request bodies, metric lists, the connect table).
#pragma once

#include <string>
#include <string_view>

namespace tarnel::edge {

// Appends `text` as a JSON string literal, quotes included. Control
// characters, quotes and backslashes are escaped; UTF-8 passes through.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace tarnel::edge
