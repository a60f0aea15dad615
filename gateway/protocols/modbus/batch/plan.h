// Which device requests a batch of Modbus points needs. Pure: no I/O.
//
// Reads of one table (coils, discrete inputs, holding or input registers)
// merge into as few requests as the read limits allow (125 registers, 2,000
// bits). A request may span a gap of unrequested points of up to
// kRegisterGap registers or kBitGap bits: 16 registers are 32 bytes more in
// the reply, far less than the cost of another exchange on TCP and about one
// request's worth of line time at 9,600 baud; 128 bits are 16 bytes.
//
// Writes keep their order. Consecutive writes that each go out as one plain
// register write (functions 6 and 16) merge into one write of multiple
// registers when each starts where the one before ended, up to 123
// registers; coil writes (5 and 15) likewise, up to 1,968 coils. A bit inside
// a register keeps its read-modify-write and merges with nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocols/modbus/address.h"
#include "protocols/modbus/client/client.h"

namespace tarnel::modbus::batch {

inline constexpr std::size_t kRegisterGap = 16;
inline constexpr std::size_t kBitGap = 128;

// One read request and the batch items it answers.
struct ReadSpan {
    std::string_view table;  // the address prefix: "coil", "discrete", "hr" or "ir"
    std::uint16_t start = 0;
    std::uint16_t count = 0;         // registers or bits
    std::vector<std::size_t> items;  // indices into the batch, by address

    friend bool operator==(const ReadSpan&, const ReadSpan&) = default;
};

// The spans for the parsed items (nullopt: an item that failed to parse and
// is not read). Items a request cannot carry with others (a quantity of 0 or
// past the read limit) get a span of their own, exactly their single read.
std::vector<ReadSpan> planReads(std::span<const std::optional<ParsedAddress>> items);

// A write as the single form would send it: one request of function 5, 6,
// 15 or 16, with the quantity and the data that request carries (packed bits
// for coils, big-endian registers otherwise).
struct PlainWrite {
    std::uint8_t function = 0;
    std::uint16_t address = 0;
    std::size_t quantity = 0;  // registers or coils
    Bytes data;                // function 5: {1} or {0}; function 6: the register's two bytes

    friend bool operator==(const PlainWrite&, const PlainWrite&) = default;
};

// One write request and the batch items it carries.
struct WriteRun {
    bool coils = false;
    std::uint16_t start = 0;
    std::size_t count = 0;
    Bytes data;                      // packed bits or registers
    std::vector<std::size_t> items;  // in request order

    friend bool operator==(const WriteRun&, const WriteRun&) = default;
};

// An item of a write batch as planning sees it.
struct WriteStep {
    enum class Kind {
        Done,   // nothing to send: it failed before anything went out
        Plain,  // `plain` may merge with its neighbours
        Alone,  // goes out as the single form sends it (read-modify-write, refused quantities)
    };
    Kind kind = Kind::Done;
    PlainWrite plain;
};

// The requests for the steps, in order: runs of merged plain writes, and a
// run of one item for every other step to send (Done steps get none).
std::vector<WriteRun> planWrites(std::span<const WriteStep> steps);

}  // namespace tarnel::modbus::batch
