// Batches through the TCP driver against a scripted device that records
// every request: the merged requests on the wire, results identical to the
// single forms, the fall-back after an exception, the batch that stops when
// the link fails, and single calls taking turns with a long batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "protocols/modbus/tcp/tcp.h"
#include "wire_peer.h"

namespace tarnel::modbus {
namespace {

using namespace std::chrono_literals;
using tarnel::testing::eventually;
using tarnel::testing::readN;
using tarnel::testing::TcpPeer;
using tarnel::testing::writeAll;

struct Request {
    int function;
    int address;
    int quantity;  // the value for functions 5 and 6
    friend bool operator==(const Request&, const Request&) = default;
    friend void PrintTo(const Request& r, std::ostream* os) {
        *os << "fc" << r.function << " " << r.address << " " << r.quantity;
    }
};

// 300 holding registers (register n starts holding n) and 300 coils (the odd
// ones on). Requests touching an unmapped register get exception 2; one
// touching register 50 gets no answer; with `noMultipleWrites`, functions 15
// and 16 get exception 1. Each answer waits `delay`.
class Device {
public:
    std::set<int> unmapped;
    bool noMultipleWrites = false;
    std::chrono::milliseconds delay{0};
    std::array<std::uint16_t, 300> regs{};
    std::array<bool, 300> coils{};

    Device() {
        for (int i = 0; i < 300; ++i) {
            regs[i] = static_cast<std::uint16_t>(i);
            coils[i] = i % 2 == 1;
        }
    }

    std::vector<Request> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }
    void forget() {
        std::lock_guard g(mu_);
        seen_.clear();
    }
    std::uint16_t reg(int i) {
        std::lock_guard g(mu_);
        return regs[i];
    }
    bool coil(int i) {
        std::lock_guard g(mu_);
        return coils[i];
    }
    std::string address() const { return peer_.address(); }

private:
    // Serves one connection until a read comes back short, which is how the peer's closing shows.
    // Every complete request is logged before its answer goes out, so requests that get an
    // exception or silence are in the log too.
    void serve(int fd) {
        for (;;) {
            Bytes head = readN(fd, 7);
            if (head.size() < 7) return;
            // The length field counts the unit id, which is already the last of the seven header
            // bytes. A register read has length 6, which leaves a PDU of 5.
            Bytes pdu = readN(fd, ((head[4] << 8) | head[5]) - 1u);
            if (pdu.size() < 5) return;
            // The wait comes before the request is logged and outside the lock: seen() is not held
            // up, and a request shows there only once its delay is over.
            std::this_thread::sleep_for(delay);
            const int fc = pdu[0], address = (pdu[1] << 8) | pdu[2], q = (pdu[3] << 8) | pdu[4];
            Bytes reply;
            {
                std::lock_guard g(mu_);
                seen_.push_back({fc, address, q});
                reply = answer(fc, address, q, pdu);
            }
            if (reply.empty()) continue;  // silence
            Bytes frame = {head[0], head[1], 0, 0, 0, static_cast<std::uint8_t>(reply.size() + 1), head[6]};
            frame.insert(frame.end(), reply.begin(), reply.end());
            writeAll(fd, frame);
        }
    }

    // Called with mu_ held. The refusals for addresses and multiple writes come before the switch,
    // so a refused or unanswered request changes nothing. Addresses are walked upwards and the
    // first that matters decides: a read of 49 to 51 with 49 unmapped gets exception 2, not
    // silence.
    Bytes answer(int fc, int address, int q, const Bytes& pdu) {
        // Functions 5 and 6 carry a value where the others carry a quantity; taking it as one
        // would make a write of 0xFF00 run past the last coil.
        const int span = fc == 5 || fc == 6 ? 1 : q;
        for (int a = address; a < address + span; ++a) {
            if (a == 50 && fc != 1) return {};
            if (unmapped.count(a) || a >= 300) return {static_cast<std::uint8_t>(fc | 0x80), 2};
        }
        if (noMultipleWrites && (fc == 15 || fc == 16)) return {static_cast<std::uint8_t>(fc | 0x80), 1};
        Bytes echo(pdu.begin(), pdu.begin() + 5);
        switch (fc) {
        case 1: {
            // Bits are rounded up to whole bytes, so 6 coils need one byte and 9 need two. resize
            // fills with zeros and the loop sets only the coils that are on, lowest bit first.
            Bytes r = {1, static_cast<std::uint8_t>((q + 7) / 8)};
            r.resize(2 + (q + 7) / 8);
            for (int k = 0; k < q; ++k)
                if (coils[address + k]) r[2 + k / 8] |= static_cast<std::uint8_t>(1 << (k % 8));
            return r;
        }
        case 3: {
            Bytes r = {3, static_cast<std::uint8_t>(2 * q)};
            for (int k = 0; k < q; ++k) r.insert(r.end(), {std::uint8_t(regs[address + k] >> 8), std::uint8_t(regs[address + k])});
            return r;
        }
        case 5: coils[address] = q == 0xFF00; return echo;
        case 6: regs[address] = static_cast<std::uint16_t>(q); return echo;
        case 15:
            // Data starts at byte 6, after function, address, quantity and byte count. Coils 10 to
            // 12 written as on, on, off arrive as 0b011.
            for (int k = 0; k < q; ++k) coils[address + k] = (pdu[6 + k / 8] >> (k % 8)) & 1;
            return echo;
        case 16:
            for (int k = 0; k < q; ++k) regs[address + k] = static_cast<std::uint16_t>((pdu[6 + 2 * k] << 8) | pdu[7 + 2 * k]);
            return echo;
        }
        return {static_cast<std::uint8_t>(fc | 0x80), 1};
    }

    std::mutex mu_;
    std::vector<Request> seen_;
    // Declared last so that it is destroyed first, before the lock and the log its callback uses.
    TcpPeer peer_{[this](int fd, int) { serve(fd); }};
};

std::shared_ptr<Driver> connectTo(Device& device, std::chrono::nanoseconds timeout = 2s) {
    const auto port = std::stoll(device.address().substr(10));
    CreateResult made = NewModbusTcpDriver("127.0.0.1", port, 1, timeout);
    EXPECT_FALSE(made.err) << made.err.text();
    return std::move(made.driver);
}

// Reads each address again on its own through the same driver. That adds requests to the device's
// log, so check seen() before calling this.
void expectSameAsSingle(Driver& d, const std::vector<std::string>& addresses, const std::vector<ReadResult>& got) {
    ASSERT_EQ(got.size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const ReadResult single = d.Read(addresses[i]);
        EXPECT_EQ(got[i].err.text(), single.err.text()) << addresses[i];
        EXPECT_EQ(got[i].dataType, single.dataType) << addresses[i];
        EXPECT_TRUE(got[i].value == single.value) << addresses[i];
    }
}

TEST(ModbusBatch, ReadsGoOutMergedAndAnswerAsSingleReads) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<Request> want;
        std::set<int> unmapped = {};
    };
    // In the first case registers 0 to 21 become one read, as the widest hole, 8 to 19, is 12
    // registers; register 40 lies behind a hole of 18 and gets its own. Coils 1 to 6 go first
    // although hr:0 was asked for first. In the third case the single points go again by address,
    // not in the order asked.
    const Case cases[] = {
        {"types and tables",
         {"hr:0", "hr-float:2", "hr:5", "coil:1", "coil:4:3", "hr:40", "hr-string:20:2", "hr-bit:7:2"},
         {{1, 1, 6}, {3, 0, 22}, {3, 40, 1}}},
        {"bad addresses fail alone and send nothing",
         {"hr:x", "hr:1", "nonsense", "hr:2"},
         {{3, 1, 2}}},
        {"a merged read refused for an unmapped gap is read again point by point",
         {"hr:5", "hr:0", "hr:3"},
         // The refused single point is tried again on a new link, as alone.
         {{3, 0, 6}, {3, 0, 1}, {3, 3, 1}, {3, 3, 1}, {3, 5, 1}},
         {3}},
        {"a quantity the client refuses is refused as alone",
         {"hr:0:126", "hr:1"},
         {{3, 1, 1}}},
    };
    for (const Case& c : cases) {
        Device device;
        device.unmapped = c.unmapped;
        auto d = connectTo(device);
        const std::vector<ReadResult> got = d->ReadMany(c.addresses);
        EXPECT_EQ(device.seen(), c.want) << c.name;
        expectSameAsSingle(*d, c.addresses, got);
    }
}

TEST(ModbusBatch, WritesMergeInOrderAndLandAsSingleWritesWould) {
    Device device;
    auto d = connectTo(device);
    // The first three items fill registers 0 to 3, and the coil items fill 10 to 12. Setting bit
    // 15 of register 0 must read what the first write left there: 1 becomes 0x8001. The read-only
    // table, the malformed address and the text value are refused without a request.
    const std::vector<WriteItem> items = {
        {"hr:0", Value(1.0)},        {"hr:1", Value(2.0)},        {"hr-float:2", Value(1.5)},
        {"coil:10", Value(true)},    {"coil:11:2", Value(ValueList{Value(true), Value(false)})},
        {"hr-bit:0:15", Value(true)}, {"hr:0", Value(9.0)},       {"ir:0", Value(1.0)},
        {"hr:x", Value(1.0)},        {"hr:4", Value("seven")},    {"hr:4", Value(4.0)},
    };
    const std::vector<Error> got = d->WriteMany(items);
    EXPECT_EQ(device.seen(), (std::vector<Request>{{16, 0, 4}, {15, 10, 3}, {3, 0, 1}, {6, 0, 0x8001}, {6, 0, 9},
                                                   {6, 4, 4}}));
    // The later of two writes to a point is what the device holds.
    EXPECT_EQ(device.reg(0), 9);
    EXPECT_EQ(device.reg(1), 2);
    // 1.5 as a 32-bit float is 0x3FC00000, and the high word goes to the lower register.
    EXPECT_EQ(device.reg(2), 0x3FC0);
    EXPECT_EQ(device.reg(4), 4);
    EXPECT_TRUE(device.coil(10));
    EXPECT_TRUE(device.coil(11));
    EXPECT_FALSE(device.coil(12));
    // Each entry says what the single write said.
    ASSERT_EQ(got.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Device fresh;
        auto alone = connectTo(fresh);
        EXPECT_EQ(got[i].text(), alone->Write(items[i].address, items[i].value).text()) << items[i].address;
    }
}

TEST(ModbusBatch, AMergedWriteTheDeviceRefusesGoesAgainPointByPoint) {
    Device device;
    device.noMultipleWrites = true;
    auto d = connectTo(device);
    const std::vector<Error> got = d->WriteMany(std::vector<WriteItem>{{"hr:0", Value(7.0)}, {"hr:1", Value(8.0)}});
    // Exception 1 means the merged write was not carried out, so both values go again with
    // function 6, which the device takes.
    EXPECT_EQ(device.seen(), (std::vector<Request>{{16, 0, 2}, {6, 0, 7}, {6, 1, 8}}));
    EXPECT_FALSE(got[0]);
    EXPECT_FALSE(got[1]);
    EXPECT_EQ(device.reg(1), 8);
}

TEST(ModbusBatch, ALostLinkStopsTheBatchAndTheRestSaySo) {
    Device device;
    auto d = connectTo(device, 300ms);
    // Results keep the order of the addresses asked for, while requests go by table and address:
    // coil 0, register 50, register 100.
    const std::vector<ReadResult> reads = d->ReadMany(std::vector<std::string>{"hr:100", "coil:0", "hr:50"});
    // Coils first, then register 50 (twice, as a single read retries), and
    // register 100 never.
    EXPECT_EQ(device.seen(), (std::vector<Request>{{1, 0, 1}, {3, 50, 1}, {3, 50, 1}}));
    EXPECT_FALSE(reads[1].err);
    EXPECT_THAT(reads[2].err.text(), ::testing::StartsWith("failed to read holding registers at 50 (qty 1): "));
    EXPECT_EQ(reads[0].err.text(), "not sent: " + reads[2].err.text());

    device.forget();
    // None of these registers is next to another, so each write is a request of its own. The
    // read-only item keeps its own error, as it would have sent nothing even on a good link.
    const std::vector<Error> writes = d->WriteMany(std::vector<WriteItem>{
        {"hr:0", Value(1.0)}, {"hr:50", Value(2.0)}, {"hr:60", Value(3.0)}, {"ir:0", Value(1.0)}});
    // A write that met no answer is never sent again, and nothing follows it.
    EXPECT_EQ(device.seen(), (std::vector<Request>{{6, 0, 1}, {6, 50, 2}}));
    EXPECT_FALSE(writes[0]);
    EXPECT_THAT(writes[1].text(), ::testing::StartsWith("failed to write single register at 50: "));
    EXPECT_EQ(writes[2].text(), "not sent: " + writes[1].text());
    EXPECT_EQ(writes[3].text(), "cannot write to read-only target 'ir'");
}

TEST(ModbusBatch, SingleCallsTakeTurnsWithALongBatch) {
    Device device;
    device.delay = 100ms;
    auto d = connectTo(device);
    std::vector<std::string> spread;  // eight requests, too far apart to merge
    // Steps of 20 leave 19 unrequested registers between points, over the 16 a merged read spans,
    // and pass by the silent register 50.
    for (int a = 0; a < 160; a += 20) spread.push_back("hr:" + std::to_string(a));
    std::thread batch([&] { d->ReadMany(spread); });
    ASSERT_TRUE(eventually([&] { return !device.seen().empty(); }));
    const ReadResult single = d->Read("hr:299");
    batch.join();
    EXPECT_FALSE(single.err) << single.err.text();
    const std::vector<Request> seen = device.seen();
    ASSERT_EQ(seen.size(), 9u);
    // Register 299 is not in the batch, so the match is unique; a missing one would give 9 and
    // fail the check below.
    const auto at = std::find(seen.begin(), seen.end(), Request{3, 299, 1}) - seen.begin();
    EXPECT_LT(at, 3) << "the single read waited for one request of the batch, not for all of it";
}

}  // namespace
}  // namespace tarnel::modbus
