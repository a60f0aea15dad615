/*
 * Runs a batch one item at a time through the virtual Read or Write, carrying on past failed
 * items, so entry i always answers item i.
 */
#include "core/driver.h"

namespace tarnel {

std::vector<ReadResult> Driver::ReadMany(std::span<const std::string> addresses) {
    std::vector<ReadResult> out;
    out.reserve(addresses.size());
    for (const std::string& address : addresses) out.push_back(Read(address));
    return out;
}

std::vector<Error> Driver::WriteMany(std::span<const WriteItem> items) {
    std::vector<Error> out;
    out.reserve(items.size());
    for (const WriteItem& item : items) out.push_back(Write(item.address, item.value));
    return out;
}

Error notSentAfter(const Error& cause) { return Error::failure("not sent: " + cause.text()); }

}  // namespace tarnel
