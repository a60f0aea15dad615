/*
 * Implements the connection object: opening, closing, and reading or writing one data-block range
 * at a time. Connect, Close and requests hold the gate for their whole duration, so they run one
 * after another. A request is checked for its area, the shut flag and its size, and then handed to
 * the link as a function to run on the open stream. greet is what the link calls for the
 * handshakes, and the length it stores sets the limit for later jobs.
 */
#include <algorithm>
#include <fmt/format.h>

#include "protocols/s7/client/handler_impl.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/session.h"
#include "protocols/s7/client/texts.h"
#include "transport/tcp_stream.h"

namespace tarnel::s7 {
namespace {

constexpr std::uint16_t kIsoTsapPort = 102;

// Looks only for a colon: "plc" becomes "plc:102", and an address containing one is kept
// unchanged.
HandlerSettings withPort(HandlerSettings s) {
    if (s.address.find(':') == std::string::npos) s.address = fmt::format("{}:{}", s.address, kIsoTsapPort);
    return s;
}

}  // namespace

// The parameter is moved into `settings` first, so the later initialisers read the member. This
// relies on `settings` being declared before them. A zero or negative timeout becomes 10 seconds.
TcpClientHandler::Impl::Impl(HandlerSettings s)
    : settings(withPort(std::move(s))),
      remoteTsap(wire::remoteTsap(settings.rack, settings.slot)),
      timeout(settings.timeout > std::chrono::nanoseconds::zero() ? settings.timeout : std::chrono::seconds(10)) {
    // The greeting keeps a plain `this`, so an Impl must not change its address once made.
    link = transport::Link::make(std::make_unique<transport::TcpStream>(settings.address), timeout,
                                 settings.idleTimeout, [this](transport::Stream& st) { return greet(st); });
}

Error TcpClientHandler::Impl::greet(transport::Stream& s) {
    if (Error err = isoConnect(s, remoteTsap, timeout)) return err;
    std::uint16_t agreed = 0;
    if (Error err = negotiate(s, nextRef(), timeout, agreed)) return err;
    // Stored only when both handshakes succeeded; a failed greeting leaves the earlier length in
    // place.
    pduLength = agreed;
    return {};
}

std::uint16_t TcpClientHandler::Impl::nextRef() {
    // Zero is skipped when the counter wraps: 65535 is followed by 1.
    if (++pduRef == 0) pduRef = 1;
    return pduRef;
}

std::uint16_t TcpClientHandler::Impl::limit() const { return std::min(pduLength.load(), wire::kProposedPdu); }

Error TcpClientHandler::Impl::connect() {
    std::lock_guard lock(gate);
    Error err = link->open();
    // A failed open leaves the handler shut, so requests are refused until a Connect succeeds.
    shut = static_cast<bool>(err);
    return err;
}

Error TcpClientHandler::Impl::close() {
    std::lock_guard lock(gate);
    // Set before the link is closed and whatever that returns, so a failing close still stops
    // later requests.
    shut = true;
    return link->close();
}

Error TcpClientHandler::Impl::read(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into) {
    wire::DbArea area{db, start, into.size()};
    if (Error err = wire::checkArea(area)) return err;
    std::lock_guard lock(gate);
    if (shut) return text::nullConnection(settings.address);
    // Checked again by the job once the link is open: a reopen agrees on a
    // new length.
    if (!wire::readFits(area.count, limit())) return wire::tooLarge(area.count, limit());
    // The reference and the limit are taken inside the function, not before the call: by then the
    // link is open, and a reopen may have changed the length.
    return link->exchange([&](transport::Stream& s) { return readArea(s, nextRef(), timeout, area, into, limit()); });
}

Error TcpClientHandler::Impl::write(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from) {
    wire::DbArea area{db, start, from.size()};
    if (Error err = wire::checkArea(area)) return err;
    std::lock_guard lock(gate);
    if (shut) return text::nullConnection(settings.address);
    if (!wire::writeFits(area.count, limit())) return wire::tooLarge(area.count, limit());
    // As in read, the limit is evaluated again on the open stream, so writeArea gets the length of
    // the connection actually used.
    return link->exchange([&](transport::Stream& s) { return writeArea(s, nextRef(), timeout, area, from, limit()); });
}

TcpClientHandler::TcpClientHandler(HandlerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

TcpClientHandler::~TcpClientHandler() = default;

Error TcpClientHandler::Connect() { return impl_->connect(); }

Error TcpClientHandler::Close() { return impl_->close(); }

const HandlerSettings& TcpClientHandler::settings() const { return impl_->settings; }

// Reads the atomic without the gate, so a caller does not wait for a running exchange.
std::uint16_t TcpClientHandler::pduLength() const { return impl_->pduLength.load(); }

}  // namespace tarnel::s7
