// Standard base64 (RFC 4648 alphabet with '+' and '/'), for opaque node
// identifiers and ByteString text.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::opcua {

// Padded with '=' to a multiple of four characters.
std::string base64Encode(std::string_view bytes);

// Accepts the text with or without its '=' padding; false on any other
// character, misplaced padding or an impossible length.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace tarnel::opcua
