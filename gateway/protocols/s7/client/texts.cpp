#include "protocols/s7/client/texts.h"

#include <fmt/format.h>

namespace tarnel::s7::text {

Error nullConnection(std::string_view address) {
    return Error::failure(fmt::format("Connection to address {} is null", address));
}

Error shortReadReply(std::size_t length) { return Error::failure(fmt::format("{}'{}'", kInvalidBuffer, length)); }

Error itemError(std::uint8_t returnCode) {
    switch (returnCode) {
        case 0x05: return fail(kAddressOutOfRange);
        case 0x06: return fail(kInvalidTransportSize);
        case 0x07: return fail(kDataSizeMismatch);
        case 0x0A: return fail(kItemNotAvailable);
        default: return fail(kRefused);
    }
}

}  // namespace tarnel::s7::text
