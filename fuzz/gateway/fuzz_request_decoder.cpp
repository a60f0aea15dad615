// Request bodies: decoding never crashes, and a decoded write value survives
// a trip through the answer writer and back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/json_reader.h"
#include "api/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    tarnel::ConnectReq connect;
    (void)tarnel::decodeConnectReq(body, connect);
    tarnel::ReadReq read;
    (void)tarnel::decodeReadReq(body, read);
    tarnel::DisconnectReq disconnect;
    (void)tarnel::decodeDisconnectReq(body, disconnect);

    tarnel::WriteReq write;
    // A true result is an error, so a refused body ends the run here; only an accepted write has a
    // value to carry through the round trip.
    if (tarnel::decodeWriteReq(body, write)) return 0;
    // The object is put together by hand around the two writers, which supply the quoting and
    // escaping of the value and the address.
    std::string encoded = R"({"value":)";
    tarnel::json::writeValue(encoded, write.Value_);
    encoded += R"(,"address":)";
    tarnel::json::writeString(encoded, write.Address);
    encoded += "}";
    tarnel::WriteReq again;
    // A refusal here means the writers produced text that the decoder cannot take.
    if (tarnel::decodeWriteReq(encoded, again)) std::abort();
    if (!(again.Value_ == write.Value_) || again.Address != write.Address) std::abort();
    return 0;
}
