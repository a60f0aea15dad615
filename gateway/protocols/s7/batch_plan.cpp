/*
 * Plans batches by grouping read points into merged items and then jobs, and by cutting writes
 * into consecutive steps. Reads may be reordered, because every planned item carries the indices
 * of the points it answers. Writes keep the request order, so a step needs only a count and the
 * caller finds its points by adding counts up. Nothing is kept between calls, which lets the
 * driver plan again before each job with the PDU length then in force.
 */
#include "protocols/s7/batch_plan.h"

#include <algorithm>
#include <numeric>

#include "protocols/s7/client/items_frame.h"

namespace tarnel::s7 {
namespace {

// Widened to 64 bits before adding, so an end near the top of the 32-bit range does not wrap.
std::uint64_t endOf(const wire::DbArea& a) { return std::uint64_t{a.start} + a.count; }

// Points in order of data block, offset and size; equal ones as given.
std::vector<std::size_t> byPlace(std::span<const ReadPoint> points) {
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const ReadPoint& x = points[a];
        const ReadPoint& y = points[b];
        if (x.db != y.db) return x.db < y.db;
        if (x.offset != y.offset) return x.offset < y.offset;
        return x.size < y.size;
    });
    return order;
}

std::vector<PlannedItem> mergeReads(std::span<const ReadPoint> points, std::uint16_t pduLength) {
    std::vector<PlannedItem> items;
    bool lastAlone = true;  // whether the last item takes no more points
    for (std::size_t i : byPlace(points)) {
        const ReadPoint& p = points[i];
        const std::uint64_t end = std::uint64_t{p.offset} + p.size;
        if (!items.empty() && !lastAlone && !p.alone) {
            PlannedItem& last = items.back();
            // The later point may end first: after a 4-byte point at 0, a 1-byte point at 1 ends
            // at 2, and the maximum keeps the item at 4 bytes.
            const std::uint64_t merged = std::max(endOf(last.area), end) - last.area.start;
            // With an item ending at 4, a point at offset 8 still joins, while one at 9 starts a
            // new item.
            if (last.area.db == p.db && p.offset <= endOf(last.area) + kReadMergeGap &&
                wire::readFits(merged, pduLength)) {
                last.area.count = merged;
                last.points.push_back(i);
                continue;
            }
        }
        items.push_back(PlannedItem{wire::DbArea{p.db, p.offset, p.size}, {i}});
        // Remembered for the next round, since a PlannedItem does not say whether its point asked
        // to be alone.
        lastAlone = p.alone;
    }
    return items;
}

std::vector<wire::DbArea> areasOf(const PlannedJob& job) {
    std::vector<wire::DbArea> areas;
    areas.reserve(job.size() + 1);
    for (const PlannedItem& item : job) areas.push_back(item.area);
    return areas;
}

// Ranges are half-open, so touching is no overlap: 2 bytes at 0 and 2 bytes at 2 can share a job.
bool overlaps(const WritePoint& a, const WritePoint& b) {
    return a.db == b.db && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
}

}  // namespace

std::vector<PlannedJob> planReads(std::span<const ReadPoint> points, std::uint16_t pduLength) {
    std::vector<PlannedJob> jobs;
    for (PlannedItem& item : mergeReads(points, pduLength)) {
        if (!jobs.empty()) {
            std::vector<wire::DbArea> areas = areasOf(jobs.back());
            areas.push_back(item.area);
            // Only the newest job is tried, which keeps jobs in address order. An item that opens
            // a job is not tested here, hence the minimum PDU length asked of callers.
            if (wire::readJobFits(areas, pduLength)) {
                jobs.back().push_back(std::move(item));
                continue;
            }
        }
        jobs.push_back(PlannedJob{std::move(item)});
    }
    return jobs;
}

std::vector<WriteStep> planWrites(std::span<const WritePoint> points, std::uint16_t pduLength) {
    std::vector<WriteStep> steps;
    std::vector<wire::DbArea> job;  // the areas of the open job, if any
    std::size_t jobFrom = 0;         // its first point
    for (std::size_t i = 0; i < points.size(); ++i) {
        const WritePoint& p = points[i];
        if (p.bit) {
            // Closing the job keeps later writes from joining a step that precedes the bit write.
            job.clear();
            steps.push_back(WriteStep{true, 1});
            continue;
        }
        const wire::DbArea area{p.db, p.offset, p.size};
        if (!job.empty()) {
            bool clash = false;
            // While a job is open, the points from jobFrom up to i are exactly its members.
            for (std::size_t k = jobFrom; k < i; ++k) clash = clash || overlaps(points[k], p);
            // Added before the fit test, which must count the candidate too. If it cannot join,
            // the list is cleared and restarted with this area alone.
            job.push_back(area);
            if (!clash && wire::writeJobFits(job, pduLength)) {
                ++steps.back().count;
                continue;
            }
            job.clear();
        }
        job.push_back(area);
        jobFrom = i;
        steps.push_back(WriteStep{false, 1});
    }
    return steps;
}

}  // namespace tarnel::s7
