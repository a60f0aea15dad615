// The server's side of the connection layer and of abort chunks, for the
// scripted test servers and the fuzz targets: Hello decoded, Acknowledge and
// Error encoded as whole messages, and the body of an abort chunk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocols/opcua/client/chunks.h"
#include "protocols/opcua/client/uatcp.h"

namespace tarnel::opcua::uatcp {

// Whole messages, header included.
std::vector<std::uint8_t> encode(const Acknowledge& m);
std::vector<std::uint8_t> encode(const ErrorMessage& m);

// The part after the header; bytes left over are refused.
Error decode(std::span<const std::uint8_t> body, Hello& out);

}  // namespace tarnel::opcua::uatcp

namespace tarnel::opcua {

std::vector<std::uint8_t> encodeAbort(const AbortBody& a);

}  // namespace tarnel::opcua
