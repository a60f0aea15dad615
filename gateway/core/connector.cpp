// The checks of connect requests that several protocols share.
#include "core/connector.h"

#include <fmt/format.h>

namespace tarnel {

std::string portError(const ConnectReq& req) {
    if (req.Port > 65535) return fmt::format("port out of range 1-65535: {}", req.Port);
    return {};
}

}  // namespace tarnel
