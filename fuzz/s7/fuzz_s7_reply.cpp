// The reply side of our S7 client on arbitrary bytes: the four exchanges
// (ISO connect, setup communication, data-block read and write) over a
// scripted stream, and each reply parser with an encode round trip.
// The first byte picks the exchange and the size of a data-block job.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocols/s7/client/data_frame.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/session.h"
#include "protocols/s7/client/setup_frame.h"

namespace {

using namespace tarnel;
using namespace tarnel::s7;
using namespace std::chrono_literals;

// Hands out the input in chunks, then a TPKT header announcing length 0:
// a header read therefore never runs dry, so the failed-header log line
// stays out of the way, and the reader still meets every other ending.
class ScriptedStream final : public transport::Stream {
public:
    ScriptedStream(std::span<const std::uint8_t> bytes, std::size_t chunk) : chunk_(chunk) {
        bytes_.assign(bytes.begin(), bytes.end());
        bytes_.insert(bytes_.end(), {0x03, 0x00, 0x00, 0x00});
    }
    Error open(transport::Deadline) override { return {}; }
    Error close() override {
        open_ = false;
        return {};
    }
    bool isOpen() const override { return open_; }
    Error writeAll(std::span<const std::uint8_t>, transport::Deadline) override { return {}; }
    transport::ReadResult readSome(std::span<std::uint8_t> out, transport::Deadline) override {
        if (at_ == bytes_.size()) return {0, transport::ReadEnd::TimedOut, Error::failure("i/o timeout")};
        std::size_t n = std::min({out.size(), chunk_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        return {n, transport::ReadEnd::Data, {}};
    }
    void discardInput() override {}

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::size_t chunk_;
    bool open_ = true;
};

void exchange(std::uint8_t mode, std::span<const std::uint8_t> script) {
    ScriptedStream s(script, 1 + (mode >> 5));
    const std::size_t count = 1 + ((mode >> 2) & 7);
    const wire::DbArea area{1, 4, count};
    switch (mode & 3) {
        case 0: (void)isoConnect(s, wire::remoteTsap(0, 1), 1s); break;
        case 1: {
            std::uint16_t pdu = 0;
            if (!negotiate(s, 1, 1s, pdu) && pdu == 0) std::abort();
            break;
        }
        case 2: {
            std::vector<std::uint8_t> into(count, 0xA5);
            (void)readArea(s, 1, 1s, area, into);
            break;
        }
        default: {
            std::vector<std::uint8_t> from(count, 0x5A);
            (void)writeArea(s, 1, 1s, area, from);
            break;
        }
    }
}

// A frame a parser accepts, encoded again from what it kept, parses to the
// same record.
void roundTrips(std::span<const std::uint8_t> frame) {
    if (frame.size() > wire::kMaxFrame) return;
    wire::ConnectConfirm cc;
    if (!wire::parseConnectConfirm(frame, cc)) {
        wire::ConnectConfirm again;
        if (wire::parseConnectConfirm(wire::connectConfirm(cc), again) || !(again == cc)) std::abort();
    }
    wire::SetupReply setup;
    if (!wire::parseSetupReply(frame, setup)) {
        wire::SetupReply again;
        if (wire::parseSetupReply(wire::setupReply(setup), again) || !(again == setup)) std::abort();
    }
    wire::ReadReply read;
    if (!wire::parseReadReply(frame, read)) {
        wire::ReadReply again;
        if (wire::parseReadReply(wire::readReply(read), again) || !(again == read)) std::abort();
    }
    wire::WriteReply write;
    if (!wire::parseWriteReply(frame, write)) {
        wire::WriteReply again;
        if (wire::parseWriteReply(wire::writeReply(write), again) || !(again == write)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    exchange(data[0], rest);
    roundTrips(rest);
    return 0;
}
