// What the edge node reads from the broker: host STATE texts and command
// payloads; and the seq removal of death certificates, which must leave a
// payload that decodes whenever the original did, without its seq.
#include "edge/sparkplug/commands.h"
#include "edge/sparkplug/host_state.h"
#include "edge/sparkplug/payload_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)tarnel::edge::parseHostState(bytes);
    (void)tarnel::edge::decodeCommand(bytes);
    if (tarnel::edge::decodePayload(bytes)) {
        const std::string stripped = tarnel::edge::withoutSeq(bytes);
        std::optional<std::string> json = tarnel::edge::decodePayload(stripped);
        if (!json) std::abort();
        if (stripped.size() < bytes.size() && json->find("\"seq\":null") == std::string::npos) std::abort();
    }
    return 0;
}
