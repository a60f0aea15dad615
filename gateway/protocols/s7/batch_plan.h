// Which points of a batch go into which S7 job: pure functions of the
// points and the PDU length in force, so the driver only carries jobs out.
//
// Reads: points of one data block whose bytes overlap, touch or lie at most
// kReadMergeGap bytes apart are asked as one item, as long as that item's
// reply fits the PDU length on its own. Items are then packed in order of
// data block and offset into jobs of at most wire::kMaxJobItems items whose
// request and reply both fit the PDU length.
//
// Writes: in request order. Consecutive byte, word and double-word writes
// share a job, one item each, until the next one would not fit the PDU
// length or the item cap, or overlaps bytes already in the job (so that the
// later write lands last). A bit write is a step of its own: the
// read-modify-write of its byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocols/s7/client/data_frame.h"

namespace tarnel::s7 {

// Asking for up to 4 bytes nobody asked for between two points costs the
// reply no more room than the 4-byte data-item header a second item would
// take, and saves the 12 bytes of that item in the request.
inline constexpr std::uint32_t kReadMergeGap = 4;

struct ReadPoint {
    std::uint16_t db = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    // Asked in an item of its own, merged with nothing (a merged item the
    // controller refused is asked again point by point).
    bool alone = false;
};

// One item of a read job: the bytes asked, and the points (places in the
// list planned) they answer.
struct PlannedItem {
    wire::DbArea area;
    std::vector<std::size_t> points;
    bool operator==(const PlannedItem& o) const {
        return area.db == o.area.db && area.start == o.area.start && area.count == o.area.count && points == o.points;
    }
};
using PlannedJob = std::vector<PlannedItem>;

// Every point lands in exactly one item; no jobs for no points. The PDU
// length must carry one 4-byte point each way (wire::kMinPdu).
std::vector<PlannedJob> planReads(std::span<const ReadPoint> points, std::uint16_t pduLength);

struct WritePoint {
    std::uint16_t db = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;  // 1 for a bit
    bool bit = false;
};

// A run of consecutive points from the list planned: one write job of
// `count` items, or (bit) the read-modify-write of one bit.
struct WriteStep {
    bool bit = false;
    std::size_t count = 0;
    bool operator==(const WriteStep&) const = default;
};

std::vector<WriteStep> planWrites(std::span<const WritePoint> points, std::uint16_t pduLength);

}  // namespace tarnel::s7
