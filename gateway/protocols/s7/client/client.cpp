// The S7 client's connection state around the transport's link: the port
// a bare address gets, the greeting, Connect and Close, and the checks a
// job passes before it goes out on the link.
#include "protocols/s7/client/client.h"

#include <algorithm>
#include <fmt/format.h>

#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/items_frame.h"
#include "protocols/s7/client/session.h"
#include "protocols/s7/client/texts.h"
#include "transport/tcp_stream.h"

namespace tarnel::s7 {
namespace {

constexpr std::uint16_t kIsoTsapPort = 102;

// Any colon counts as a port already given: "plc1" becomes "plc1:102", while "plc1:1102" stays as
// it is.
ClientSettings withPort(ClientSettings s) {
    if (s.address.find(':') == std::string::npos) s.address = fmt::format("{}:{}", s.address, kIsoTsapPort);
    return s;
}

}  // namespace

// The TSAP and the timeout are computed from settings_, so that member must stay declared ahead of
// them. A zero or negative timeout becomes 10 seconds. The link's greeting callback captures this,
// which ties the link to this very object.
S7Client::S7Client(ClientSettings s)
    : settings_(withPort(std::move(s))),
      remoteTsap_(wire::remoteTsap(settings_.rack, settings_.slot)),
      timeout_(settings_.timeout > std::chrono::nanoseconds::zero() ? settings_.timeout : std::chrono::seconds(10)) {
    link_ = transport::Link::make(std::make_unique<transport::TcpStream>(settings_.address), timeout_,
                                  settings_.idleTimeout, [this](transport::Stream& st) { return greet(st); });
}

// The ISO connection has to stand before the PDU length can be negotiated over it. pduLength_
// changes only once both steps succeed, and limit() hands the new value to the jobs that follow.
Error S7Client::greet(transport::Stream& s) {
    if (Error err = isoConnect(s, remoteTsap_, timeout_)) return err;
    std::uint16_t agreed = 0;
    if (Error err = negotiate(s, nextRef(), timeout_, agreed)) return err;
    pduLength_ = agreed;
    return {};
}

std::uint16_t S7Client::nextRef() {
    // Zero is skipped when the counter wraps, so no job carries reference 0.
    if (++pduRef_ == 0) pduRef_ = 1;
    return pduRef_;
}

// Holds jobs to the proposed length even if the controller answers with a larger one.
std::uint16_t S7Client::limit() const { return std::min(pduLength_.load(), wire::kProposedPdu); }

Error S7Client::Connect() {
    std::lock_guard lock(gate_);
    Error err = link_->open();
    // Follows the outcome of open: after a failed Connect, jobs are still turned away by the shut_
    // check.
    shut_ = static_cast<bool>(err);
    return err;
}

Error S7Client::Close() {
    std::lock_guard lock(gate_);
    // Set before the link closes and kept even if closing fails, so that a later job cannot reopen
    // the link. Only a successful Connect clears it.
    shut_ = true;
    return link_->close();
}

// The path of every single-area job. The area is checked before gate_ is taken; the lock is then
// held through the whole exchange, so jobs, Connect and Close take turns on the link.
Error S7Client::run(const wire::DbArea& area, bool (*fits)(std::size_t, std::uint16_t), Job job) {
    if (Error err = wire::checkArea(area)) return err;
    std::lock_guard lock(gate_);
    if (shut_) return text::nullConnection(settings_.address);
    // Checked again by the job once the link is open: a reopen agrees on a
    // new length.
    if (!fits(area.count, limit())) return wire::tooLarge(area.count, limit());
    // nextRef() and limit() are called inside the callback, so the job gets the length agreed by
    // the greeting if the link was reopened just before.
    return link_->exchange([&](transport::Stream& s) { return job(s, nextRef(), limit()); });
}

Error S7Client::ReadDB(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into) {
    const wire::DbArea area{db, start, into.size()};
    return run(area, wire::readFits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
        return readArea(s, ref, timeout_, area, into, pdu);
    });
}

Error S7Client::WriteDB(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from) {
    const wire::DbArea area{db, start, from.size()};
    return run(area, wire::writeFits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
        return writeArea(s, ref, timeout_, area, from, pdu);
    });
}

Error S7Client::runItems(std::span<const wire::DbArea> areas, transport::FunctionRef<Error(std::uint16_t)> fits,
                        Job job) {
    // One bad area fails the whole job before anything is sent, so callers get a single error and
    // not one per item.
    for (const wire::DbArea& area : areas) {
        if (Error err = wire::checkArea(area)) return err;
    }
    std::lock_guard lock(gate_);
    if (shut_) return text::nullConnection(settings_.address);
    // Tests the length known so far; the job is handed the current one again inside the exchange.
    if (Error err = fits(limit())) return err;
    return link_->exchange([&](transport::Stream& s) { return job(s, nextRef(), limit()); });
}

Error S7Client::ReadItems(std::span<const wire::DbArea> areas, std::span<const std::span<std::uint8_t>> into,
                          std::span<Error> refused) {
    // A single item goes through run, so that one too large is reported by its byte count, as in
    // ReadDB, and not as a job of one item.
    if (areas.size() == 1) {
        // Cleared first because run can return before readItems is reached, which would leave an
        // earlier refusal in the caller's slot.
        refused[0] = {};
        return run(areas[0], wire::readFits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
            return readItems(s, ref, timeout_, areas, into, refused, pdu);
        });
    }
    auto fits = [&](std::uint16_t pdu) {
        return wire::readJobFits(areas, pdu) ? Error{} : text::jobTooLarge(areas.size(), pdu);
    };
    return runItems(areas, fits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
        return readItems(s, ref, timeout_, areas, into, refused, pdu);
    });
}

Error S7Client::WriteItems(std::span<const wire::DbArea> areas, std::span<const std::span<const std::uint8_t>> from,
                           std::span<Error> refused) {
    if (areas.size() == 1) {
        refused[0] = {};
        return run(areas[0], wire::writeFits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
            return writeItems(s, ref, timeout_, areas, from, refused, pdu);
        });
    }
    // The test covers all areas together, since items that fit one by one may still exceed the PDU
    // length as a job.
    auto fits = [&](std::uint16_t pdu) {
        return wire::writeJobFits(areas, pdu) ? Error{} : text::jobTooLarge(areas.size(), pdu);
    };
    return runItems(areas, fits, [&](transport::Stream& s, std::uint16_t ref, std::uint16_t pdu) {
        return writeItems(s, ref, timeout_, areas, from, refused, pdu);
    });
}

}  // namespace tarnel::s7
