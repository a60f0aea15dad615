/*
 * Turns serial line settings into a termios structure ready for tcsetattr, and computes how long
 * one character takes on the wire. makeTermios writes its output only after the last setting has
 * passed its check, so a refused setting leaves the caller's structure untouched. characterTime
 * works from the same settings but does not check them.
 */
#include "transport/serial_config.h"

#include <fmt/format.h>
#include <utility>

namespace tarnel::transport {
namespace {

constexpr std::pair<std::int64_t, speed_t> kBauds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

Error makeTermios(const SerialConfig& cfg, termios& tio) {
    speed_t speed = 0;
    bool found = false;
    for (auto [rate, code] : kBauds) {
        if (rate == cfg.baudRate) {
            speed = code;
            found = true;
        }
    }
    // A speed of zero is B0, which means hang up, so a rate missing from the table must not get
    // past this point.
    if (!found) return Error::failure(fmt::format("serial: unsupported baud rate {}", cfg.baudRate));

    tcflag_t size = 0;
    switch (cfg.dataBits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default: return Error::failure(fmt::format("serial: unsupported character size {}", cfg.dataBits));
    }

    tcflag_t stop = 0;
    if (cfg.stopBits == 2) stop = CSTOPB;
    else if (cfg.stopBits != 1) return Error::failure(fmt::format("serial: unsupported stop bits {}", cfg.stopBits));

    tcflag_t parityFlags = 0;
    tcflag_t inputFlags = 0;
    if (cfg.parity == "E") {
        parityFlags = PARENB;
        // With IGNPAR and PARMRK left unset, a character that fails the parity check is read as a
        // zero byte rather than dropped.
        inputFlags = INPCK;
    } else if (cfg.parity == "O") {
        parityFlags = PARENB | PARODD;
        inputFlags = INPCK;
    } else if (cfg.parity != "N") {
        return Error::failure(fmt::format("serial: unsupported parity {}", cfg.parity));
    }

    tio = termios{};
    // Raw: no input or output processing, no line editing, no echo, no signals.
    tio.c_iflag = inputFlags;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = size | stop | parityFlags | CREAD | CLOCAL;
    // Reads return what is there; waits are done with poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // On Linux the speed occupies bits of c_cflag, so both calls must follow the assignment above,
    // which would wipe them.
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    return {};
}

std::chrono::nanoseconds characterTime(const SerialConfig& cfg) {
    std::int64_t bits = 1 + cfg.dataBits + (cfg.parity == "N" ? 0 : 1) + cfg.stopBits;
    // A rate of zero or below counts as 1, which keeps the division defined. The default settings
    // give 1 + 8 + 1 + 1 = 11 bits at 19200 baud, so 11000000000 / 19200 = 572916 ns, rounded
    // down.
    std::int64_t baud = cfg.baudRate > 0 ? cfg.baudRate : 1;
    return std::chrono::nanoseconds(bits * 1'000'000'000 / baud);
}

}  // namespace tarnel::transport
