// The gateway's answer bodies as the edge node parses them. The first byte
// picks the endpoint, the status and how many items were asked for; the rest
// is the body. An answer taken as ok holds exactly one entry per item.
#include "edge/gateway/answer_parsers.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    static constexpr int kStatus[] = {200, 200, 200, 404, 500, 401, 400, 503};
    const int status = kStatus[(pick >> 2) & 7];
    const std::size_t count = (pick >> 5) + 1;
    using tarnel::edge::CallStatus;
    switch (pick & 3) {
    case 0: {
        auto r = tarnel::edge::parseReadAnswer(status, body, count);
        if (r.error.status == CallStatus::ok && r.items.size() != count) std::abort();
        break;
    }
    case 1: {
        auto w = tarnel::edge::parseWriteAnswer(status, body, count);
        if (w.error.status == CallStatus::ok && w.items.size() != count) std::abort();
        break;
    }
    default: {
        auto c = tarnel::edge::parseConnectAnswer(status, body);
        if (c.error.status == CallStatus::ok && c.connectionId.empty()) std::abort();
        break;
    }
    }
    return 0;
}
