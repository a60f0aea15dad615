// A scripted S7 controller on a loopback socket: answers the connection
// request and the setup communication, then serves data-block reads and
// writes from memory. Each step can be replaced to misbehave on purpose;
// every frame received is recorded.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocols/s7/client/data_frame.h"
#include "protocols/s7/client/iso_frame.h"
#include "protocols/s7/client/items_frame.h"
#include "protocols/s7/client/setup_frame.h"
#include "wire_peer.h"

namespace tarnel::s7::testing {

using Bytes = std::vector<std::uint8_t>;

// What the controller does with one request.
struct Answer {
    Bytes bytes;          // sent as they are
    bool close = false;   // then drop the connection
    bool silent = false;  // say nothing; wait for the client to go away
    static Answer send(Bytes b) { return {std::move(b), false, false}; }
    static Answer hangUp() { return {{}, true, false}; }
    static Answer silence() { return {{}, false, true}; }
};

// Waits up to 10 s for the first byte, then reads a whole TPKT frame.
// Empty when the client closed the connection first.
inline Bytes readTpkt(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    Bytes head = tarnel::testing::readN(fd, 4);
    if (head.size() < 4) return {};
    std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
    if (length > 4) {
        Bytes rest = tarnel::testing::readN(fd, length - 4);
        head.insert(head.end(), rest.begin(), rest.end());
    }
    return head;
}

// The connection confirm matching a request, and the usual setup reply.
inline Bytes confirmFor(const Bytes& cr) {
    wire::ConnectConfirm cc;
    cc.dstRef = 1;
    cc.srcRef = 1;
    if (cr.size() == wire::kConnectFrame) std::copy(cr.begin() + 11, cr.end(), cc.params.begin());
    return wire::connectConfirm(cc);
}
inline Bytes setupFor(const Bytes& job, std::uint16_t pduLength) {
    std::uint16_t ref = job.size() > 12 ? static_cast<std::uint16_t>(job[11] << 8 | job[12]) : 0;
    return wire::setupReply({ref, 1, 1, pduLength});
}

// The fields of a read or write job.
struct Job {
    std::uint8_t function = 0;
    std::uint16_t ref = 0;
    std::uint16_t count = 0;
    std::uint16_t db = 0;
    std::uint32_t bit = 0;
    Bytes data;  // a write's bytes
};
inline Job parseJob(const Bytes& f) {
    Job j;
    if (f.size() < wire::kReadRequestFrame) return j;
    j.ref = static_cast<std::uint16_t>(f[11] << 8 | f[12]);
    j.function = f[17];
    j.count = static_cast<std::uint16_t>(f[23] << 8 | f[24]);
    j.db = static_cast<std::uint16_t>(f[25] << 8 | f[26]);
    j.bit = static_cast<std::uint32_t>(f[28] << 16 | f[29] << 8 | f[30]);
    if (f.size() > 35) j.data.assign(f.begin() + 35, f.end());
    return j;
}

// The items of a read or write job of any number of items, each with the
// bytes a write carries for it.
inline std::vector<Job> parseItems(const Bytes& f) {
    std::vector<Job> items;
    if (f.size() < 19) return items;
    const std::size_t n = f[18];
    std::size_t data = 19 + 12 * n;
    for (std::size_t k = 0; k < n && 19 + 12 * (k + 1) <= f.size(); ++k) {
        const std::uint8_t* p = f.data() + 19 + 12 * k;
        Job j;
        j.ref = static_cast<std::uint16_t>(f[11] << 8 | f[12]);
        j.function = f[17];
        j.count = static_cast<std::uint16_t>(p[4] << 8 | p[5]);
        j.db = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
        j.bit = static_cast<std::uint32_t>(p[9] << 16 | p[10] << 8 | p[11]);
        if (j.function == wire::kFunctionWrite && data + 4 <= f.size()) {
            const std::size_t bytes = static_cast<std::size_t>(f[data + 2] << 8 | f[data + 3]) / 8;
            const std::size_t end = std::min(f.size(), data + 4 + bytes);
            j.data.assign(f.begin() + static_cast<std::ptrdiff_t>(data + 4), f.begin() + static_cast<std::ptrdiff_t>(end));
            data += 4 + bytes + (bytes % 2 == 1 && k + 1 < n ? 1 : 0);
        }
        items.push_back(std::move(j));
    }
    return items;
}

class FakePlc {
public:
    using Step = std::function<Answer(const Bytes& request, int connection)>;

    FakePlc() : peer_([this](int fd, int index) { serve(fd, index); }) {}

    std::string address() const { return peer_.address(); }

    void onConnect(Step s) { std::lock_guard l(mu_); connect_ = std::move(s); }
    void onSetup(Step s) { std::lock_guard l(mu_); setup_ = std::move(s); }
    void onJob(Step s) { std::lock_guard l(mu_); job_ = std::move(s); }

    // The bytes of data block `db` (1024 of them, zero at first).
    void store(std::uint16_t db, std::uint32_t at, const Bytes& bytes) {
        std::lock_guard l(mu_);
        Bytes& m = block(db);
        std::copy(bytes.begin(), bytes.end(), m.begin() + at);
    }
    Bytes load(std::uint16_t db, std::uint32_t at, std::size_t n) {
        std::lock_guard l(mu_);
        Bytes& m = block(db);
        return Bytes(m.begin() + at, m.begin() + at + n);
    }

    // What arrived, by kind, over every connection.
    std::vector<Bytes> connectRequests() { std::lock_guard l(mu_); return crs_; }
    std::vector<Bytes> setupRequests() { std::lock_guard l(mu_); return setups_; }
    std::vector<Bytes> jobs() { std::lock_guard l(mu_); return jobs_; }
    int accepted() const { return peer_.accepted(); }
    // Connections the client closed (or this side hung up).
    int ended() { std::lock_guard l(mu_); return ended_; }

    // The default job step: reads and writes served from memory, accesses
    // beyond a block's end refused with 0x05, those of a refused block
    // (refuseBlock) with 0x0A.
    Answer serveMemory(const Bytes& request) {
        if (request.size() > 18 && request[18] > 1) return serveItems(request);
        Job j = parseJob(request);
        std::lock_guard l(mu_);
        std::uint32_t start = j.bit / 8;
        bool inside = start + j.count <= kBlockSize;
        Bytes& m = block(j.db);
        if (inside && refused_.count(j.db)) {
            if (j.function == wire::kFunctionRead) return Answer::send(wire::readReply({j.ref, 0x0A, 0x00, {}}));
            return Answer::send(wire::writeReply({j.ref, 0x0A}));
        }
        if (j.function == wire::kFunctionRead) {
            if (!inside) return Answer::send(wire::readReply({j.ref, 0x05, 0x00, {}}));
            return Answer::send(wire::readReply({j.ref, 0xFF, wire::kDataByteBits,
                                                 Bytes(m.begin() + start, m.begin() + start + j.count)}));
        }
        if (!inside || j.data.size() != j.count) return Answer::send(wire::writeReply({j.ref, 0x05}));
        std::copy(j.data.begin(), j.data.end(), m.begin() + start);
        return Answer::send(wire::writeReply({j.ref, 0xFF}));
    }

    // A job of several items the same way, item by item in order.
    Answer serveItems(const Bytes& request) {
        std::vector<Job> items = parseItems(request);
        const std::uint16_t ref = static_cast<std::uint16_t>(request[11] << 8 | request[12]);
        std::lock_guard l(mu_);
        std::vector<wire::ReadItemReply> reads;
        Bytes codes;
        for (const Job& j : items) {
            std::uint32_t start = j.bit / 8;
            bool inside = start + j.count <= kBlockSize;
            std::uint8_t code = !inside ? 0x05 : refused_.count(j.db) ? 0x0A : 0xFF;
            Bytes& m = block(j.db);
            if (j.function == wire::kFunctionRead) {
                if (code != 0xFF) reads.push_back({code, 0x00, {}});
                else reads.push_back({0xFF, wire::kDataByteBits, Bytes(m.begin() + start, m.begin() + start + j.count)});
                continue;
            }
            if (code == 0xFF && j.data.size() != j.count) code = 0x07;
            if (code == 0xFF) std::copy(j.data.begin(), j.data.end(), m.begin() + start);
            codes.push_back(code);
        }
        if (!items.empty() && items[0].function == wire::kFunctionWrite)
            return Answer::send(wire::writeItemsReply(ref, codes));
        return Answer::send(wire::readItemsReply(ref, reads));
    }

    // Items of block `db` are refused with 0x0A from now on.
    void refuseBlock(std::uint16_t db) { std::lock_guard l(mu_); refused_.insert(db); }

private:
    static constexpr std::size_t kBlockSize = 1024;

    Bytes& block(std::uint16_t db) {
        auto [it, fresh] = dbs_.try_emplace(db);
        if (fresh) it->second.assign(kBlockSize, 0);
        return it->second;
    }

    // Gives false when the connection is to end.
    bool answer(int fd, const Answer& a) {
        if (a.silent) {
            while (!readTpkt(fd).empty()) {
            }
            return false;
        }
        tarnel::testing::writeAll(fd, a.bytes);
        return !a.close;
    }

    void serve(int fd, int index) {
        struct Ended {
            FakePlc* plc;
            ~Ended() { std::lock_guard l(plc->mu_); ++plc->ended_; }
        } ended{this};
        auto step = [&](std::vector<Bytes>& log, Step& which, Step fallback) -> bool {
            Bytes request = readTpkt(fd);
            if (request.empty()) return false;
            Step s;
            {
                std::lock_guard l(mu_);
                log.push_back(request);
                s = which ? which : fallback;
            }
            return answer(fd, s(request, index));
        };
        if (!step(crs_, connect_, [](const Bytes& r, int) { return Answer::send(confirmFor(r)); })) return;
        if (!step(setups_, setup_, [](const Bytes& r, int) { return Answer::send(setupFor(r, 480)); })) return;
        while (step(jobs_, job_, [this](const Bytes& r, int) { return serveMemory(r); })) {
        }
    }

    std::mutex mu_;
    Step connect_, setup_, job_;
    std::vector<Bytes> crs_, setups_, jobs_;
    std::map<std::uint16_t, Bytes> dbs_;
    std::set<std::uint16_t> refused_;
    int ended_ = 0;
    tarnel::testing::TcpPeer peer_;  // last: its thread starts once the rest exists
};

}  // namespace tarnel::s7::testing
