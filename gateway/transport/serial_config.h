// Serial line settings and their checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <termios.h>

#include "util/error.h"

namespace tarnel::transport {

struct SerialConfig {
    std::string device;
    std::int64_t baudRate = 19200;
    std::int64_t dataBits = 8;
    std::int64_t stopBits = 1;
    std::string parity = "E";  // "N", "E" or "O"
};

// Fills `tio` for raw mode with the receiver on and the modem lines
// ignored; even or odd parity also turns on input parity checking. Fails
// with "serial: unsupported ..." for a setting outside the accepted ones.
Error makeTermios(const SerialConfig& cfg, termios& tio);

// Time of one character on the line (start bit, data, parity, stop bits).
std::chrono::nanoseconds characterTime(const SerialConfig& cfg);

}  // namespace tarnel::transport
