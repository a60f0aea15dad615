// A byte stream to a device that can be opened, closed and opened again:
// a TCP connection or a serial port. Every wait is bounded by a deadline.
#pragma once

#include <cstdint>
#include <span>

#include "transport/clock.h"
#include "util/error.h"

namespace tarnel::transport {

// How a read ended.
enum class ReadEnd { Data, TimedOut, Closed, Failed };

struct ReadResult {
    std::size_t got = 0;
    ReadEnd end = ReadEnd::Data;
    Error err;  // set unless end is Data
};

class Stream {
public:
    virtual ~Stream() = default;

    // Connects or opens and configures; fails after the deadline.
    virtual Error open(Deadline deadline) = 0;
    // Closes if open; the result tells whether the close itself worked.
    virtual Error close() = 0;
    virtual bool isOpen() const = 0;

    // Writes every byte or fails.
    virtual Error writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
    // Reads at least one byte and at most bytes.size(); fails when nothing
    // came before the deadline or the peer closed the stream.
    virtual ReadResult readSome(std::span<std::uint8_t> bytes, Deadline deadline) = 0;
    // Drops whatever input is waiting.
    virtual void discardInput() = 0;
};

}  // namespace tarnel::transport
