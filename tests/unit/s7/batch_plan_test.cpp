// The S7 batch plans on tables of points: which items merge, which jobs
// they fill under the PDU length and the 20-item cap, and how writes split
// around bits, overlaps and the limits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "protocols/s7/address.h"
#include "protocols/s7/batch_plan.h"
#include "protocols/s7/client/items_frame.h"

namespace tarnel::s7 {
namespace {

// EXPECT reports a parse failure but lets the test run on, so a misspelt address shows up under
// its own text and again as a plan that differs. `alone` goes through unchanged into the point's
// last member, which keeps planReads from merging it.
ReadPoint readAt(const std::string& address, bool alone = false) {
    ParsedAddress a;
    EXPECT_FALSE(ParseReadAddress(address, a)) << address;
    return ReadPoint{static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset),
                     static_cast<std::uint32_t>(layoutSize(a.layout)), alone};
}

// Write tables go through the read address parser too. The last member is true for DBX and nothing
// else; that flag is what makes planWrites give the point a step of its own.
WritePoint writeAt(const std::string& address) {
    ParsedAddress a;
    EXPECT_FALSE(ParseReadAddress(address, a)) << address;
    return WritePoint{static_cast<std::uint16_t>(a.db), static_cast<std::uint32_t>(a.offset),
                      static_cast<std::uint32_t>(layoutSize(a.layout)), a.layout == Layout::DBX};
}

// "DB1@0+11:0,5,1,2 DB1@16+1:3 | DB2@0+2:4": items as block@start+count
// with their points, jobs apart by bars.
std::string show(const std::vector<PlannedJob>& jobs) {
    std::string s;
    for (const PlannedJob& job : jobs) {
        if (!s.empty()) s += " | ";
        // The items of one job are gathered apart from the whole, so the blank goes between items
        // and the bar between jobs. A job without items would still leave its bar visible.
        std::string items;
        for (const PlannedItem& item : job) {
            if (!items.empty()) items += " ";
            items += fmt::format("DB{}@{}+{}:{}", item.area.db, item.area.start, item.area.count,
                                 fmt::join(item.points, ","));
        }
        s += items;
    }
    return s;
}

// n points `layout` in block `db` from `from`, `step` bytes apart.
std::vector<ReadPoint> run(int n, const char* layout, int db, int from, int step) {
    std::vector<ReadPoint> points;
    // The step decides what planReads can do with the row: 25 DBB at step 10 leave gaps of 9 bytes
    // and stay 25 items, while 25 DBD at step 4 touch and become one item of 100 bytes.
    for (int k = 0; k < n; ++k) points.push_back(readAt(fmt::format("DB{}.{}{}", db, layout, from + k * step)));
    return points;
}

std::vector<ReadPoint> join(std::vector<std::vector<ReadPoint>> parts) {
    std::vector<ReadPoint> all;
    // The parts keep their order, so the point numbers in a plan run on from one part to the next.
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Job sizes as "20+5".
std::string counts(const std::vector<PlannedJob>& jobs) {
    std::vector<std::size_t> n;
    for (const PlannedJob& job : jobs) n.push_back(job.size());
    return fmt::format("{}", fmt::join(n, "+"));
}

TEST(S7BatchPlan, ReadItemsMergeOverlappingAdjacentAndNearBytesOfOneBlock) {
    struct Case {
        const char* name;
        std::vector<ReadPoint> points;
        std::uint16_t pdu;
        const char* plan;
    };
    // In the first case DBW0 and DBD2 cover bytes 0 to 5, and DBB10 is four unused bytes further
    // on, so one item covers 0 to 10, 11 bytes. DBB16 follows after five unused bytes and starts
    // its own. Within an item the points come by offset, hence 0,5,1,2: DBB1, asked last, sorts
    // before DBD2. Points at the same offset keep their request order, as 0,2 do in the second
    // case.
    const Case cases[] = {
        {"overlap, touch, a gap of 4, not one of 5, another block",
         {readAt("DB1.DBW0"), readAt("DB1.DBD2"), readAt("DB1.DBB10"), readAt("DB1.DBB16"), readAt("DB2.DBW0"),
          readAt("DB1.DBB1")},
         480, "DB1@0+11:0,5,1,2 DB1@16+1:3 DB2@0+2:4"},
        {"a point inside another and the same point twice",
         {readAt("DB3.DBD4"), readAt("DB3.DBX5.1"), readAt("DB3.DBD4")}, 480, "DB3@4+4:0,2,1"},
        {"bits of one byte are one byte", {readAt("DB1.DBX0.0"), readAt("DB1.DBX0.7")}, 480, "DB1@0+1:0,1"},
        {"points asked alone merge with nothing",
         {readAt("DB1.DBW0"), readAt("DB1.DBD2", true), readAt("DB1.DBB6"), readAt("DB1.DBB6", true)}, 480,
         "DB1@0+2:0 DB1@2+4:1 DB1@6+1:2 DB1@6+1:3"},
        {"order of block and offset, whatever the request order",
         {readAt("DB9.DBB0"), readAt("DB2.DBB100"), readAt("DB2.DBB0")}, 480, "DB2@0+1:2 DB2@100+1:1 DB9@0+1:0"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(planReads(c.points, c.pdu)), c.plan) << c.name;
}

TEST(S7BatchPlan, ReadJobsKeepToThePduLengthBothWaysAndToTwentyItems) {
    struct Case {
        const char* name;
        std::vector<ReadPoint> points;
        std::uint16_t pdu;
        const char* jobs;  // items per job
    };
    // At 480 the 25 single bytes would need a request of 12 + 12 x 25 = 312 bytes, so the item cap
    // alone makes 20+5. At 240 the twentieth item would bring the request to 252. For the double
    // words each block is one item of 4 + 100 reply bytes: three need 14 + 312 = 326, too many for
    // 240 but not for 480.
    const Case cases[] = {
        {"20 items at most", run(25, "DBB", 1, 0, 10), 480, "20+5"},
        {"a request of 12 + 12 x 19 fits 240, of 20 items not", run(25, "DBB", 1, 0, 10), 240, "19+6"},
        {"replies of 14 + 2 x 104 fit 240, of three such items not",
         join({run(25, "DBD", 1, 0, 4), run(25, "DBD", 2, 0, 4), run(25, "DBD", 3, 0, 4)}), 240, "2+1"},
        {"the same fit 480 in one job", join({run(25, "DBD", 1, 0, 4), run(25, "DBD", 2, 0, 4), run(25, "DBD", 3, 0, 4)}),
         480, "3"},
        {"one point", run(1, "DBD", 1, 0, 4), 32, "1"},
        {"nothing", {}, 480, ""},
    };
    for (const Case& c : cases) {
        // Both directions count: many small items run into the request's length first, a few large
        // ones into the reply's.
        std::vector<PlannedJob> jobs = planReads(c.points, c.pdu);
        EXPECT_EQ(counts(jobs), c.jobs) << c.name;
        for (const PlannedJob& job : jobs) {
            std::vector<wire::DbArea> areas;
            for (const PlannedItem& item : job) areas.push_back(item.area);
            // The frame code's own rule is asked as well, so the plan cannot drift from what the
            // client accepts even where the job sizes happen to match.
            EXPECT_TRUE(wire::readJobFits(areas, c.pdu)) << c.name;
        }
    }
}

TEST(S7BatchPlan, AMergedReadItemMustFitAReplyAlone) {
    // 100 double words in a row: 400 bytes. A reply to one item carries at
    // most 240 - 18 = 222 bytes at 240, so the run splits at 220; at 480 it
    // is one item.
    std::vector<ReadPoint> points = run(100, "DBD", 1, 0, 4);
    std::vector<PlannedJob> small = planReads(points, 240);
    // These are ASSERTs because the lines below index the jobs and items; a shorter plan has to
    // end the test here.
    ASSERT_EQ(small.size(), 2u);
    ASSERT_EQ(small[0].size(), 1u);
    ASSERT_EQ(small[1].size(), 1u);
    EXPECT_EQ(small[0][0].area.start, 0u);
    EXPECT_EQ(small[0][0].area.count, 220u);
    // 55 double words make 220 bytes; the 56th would make 224, over the 222 that fit. An item ends
    // at a whole point, so two bytes stay unused and the other 45 points fill the second item with
    // 180 bytes.
    EXPECT_EQ(small[0][0].points.size(), 55u);
    EXPECT_EQ(small[1][0].area.start, 220u);
    EXPECT_EQ(small[1][0].area.count, 180u);
    // The first 12 characters reach just past the first point number, which spares writing out all
    // 100 of them.
    EXPECT_EQ(show(planReads(points, 480)).substr(0, 12), "DB1@0+400:0,");
}

TEST(S7BatchPlan, WritesGoInOrderAndSplitAtBitsOverlapsAndLimits) {
    auto points = [](std::vector<const char*> addresses) {
        std::vector<WritePoint> out;
        for (const char* a : addresses) out.push_back(writeAt(a));
        return out;
    };
    // Everything lies in DB1, `step` bytes apart: 1 for DBB and 4 for DBD make the points touch
    // without overlapping, so the limits alone split the row.
    auto many = [](int n, const char* layout, int step) {
        std::vector<WritePoint> out;
        for (int k = 0; k < n; ++k) out.push_back(writeAt(fmt::format("DB1.{}{}", layout, k * step)));
        return out;
    };
    struct Case {
        const char* name;
        std::vector<WritePoint> points;
        std::uint16_t pdu;
        // A step says whether it is a bit and how many points it takes, no more; which points
        // those are follows from the counts before it.
        std::vector<WriteStep> steps;
    };
    // Touching writes share a job but remain separate items. DBW0 covers bytes 0 and 1, so DBB1
    // has to wait for the next job, and DBB2 may join it there. In the case with DB2 in the
    // middle, DBB3 lies inside the DBD0 two places back, so a look at the previous item alone
    // would miss the overlap. For single bytes at 240, a thirteenth item would need 12 + 18 x 13 -
    // 1 = 245.
    const Case cases[] = {
        {"a bit ends the job before it and stands alone",
         points({"DB1.DBW0", "DB1.DBB2", "DB1.DBX3.0", "DB1.DBD4", "DB1.DBW8"}), 480,
         {{false, 2}, {true, 1}, {false, 2}}},
        {"two bits in a row", points({"DB1.DBX0.0", "DB1.DBX0.1"}), 480, {{true, 1}, {true, 1}}},
        {"an overlap starts a new job", points({"DB1.DBW0", "DB1.DBB1", "DB1.DBB2"}), 480, {{false, 1}, {false, 2}}},
        {"the same point twice", points({"DB1.DBB5", "DB1.DBB5"}), 480, {{false, 1}, {false, 1}}},
        {"touching bytes and other blocks do not overlap", points({"DB1.DBW0", "DB1.DBB2", "DB2.DBW0", "DB1.DBD3"}),
         480, {{false, 4}}},
        {"an overlap with an earlier item of the job", points({"DB1.DBD0", "DB2.DBB0", "DB1.DBB3"}), 480,
         {{false, 2}, {false, 1}}},
        {"20 items at most", many(25, "DBB", 1), 480, {{false, 20}, {false, 5}}},
        {"double words: 12 + 20 x 11 fits 240, 12 items not", many(25, "DBD", 4), 240,
         {{false, 11}, {false, 11}, {false, 3}}},
        {"bytes with their fill bytes: 12 + 18 x 12 - 1 fits 240", many(25, "DBB", 1), 240,
         {{false, 12}, {false, 12}, {false, 1}}},
        {"nothing", {}, 480, {}},
    };
    for (const Case& c : cases) {
        std::vector<WriteStep> steps = planWrites(c.points, c.pdu);
        EXPECT_EQ(steps, c.steps) << c.name;
        // `at` is the first point not yet covered. Steps carry counts and no indices, so this walk
        // is also how a caller finds the points of each step.
        std::size_t at = 0;
        for (const WriteStep& step : steps) {
            std::vector<wire::DbArea> areas;
            for (std::size_t k = at; k < at + step.count; ++k)
                areas.push_back({c.points[k].db, c.points[k].offset, c.points[k].size});
            // A bit step is left out of the fit check: it is carried out as a read and a write of
            // its byte, not as one job made from these areas.
            if (!step.bit) {
                EXPECT_TRUE(wire::writeJobFits(areas, c.pdu)) << c.name;
            }
            at += step.count;
        }
        // The counts must add up to the whole table, so no point is dropped or planned twice. The
        // empty table passes with no steps and `at` still 0.
        EXPECT_EQ(at, c.points.size()) << c.name;
    }
}

}  // namespace
}  // namespace tarnel::s7
