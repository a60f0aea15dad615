/*
 * Checks a queue of messages held within a byte budget: push adds at the end and drops from the
 * front when space runs out, and drain hands over, in order, the messages whose device the first
 * callback accepts and keeps the others.
 */
#include "edge/sparkplug/forward_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnel::edge {
namespace {

StoredMessage message(const std::string& device, std::uint64_t ts, std::size_t textSize = 36) {
    // The 2 is the metric count, which is why two dropped messages count as four metrics below.
    return {device, ts, std::string(textSize, 'x'), 2};
}

std::vector<std::uint64_t> drainAll(ForwardBuffer& b) {
    std::vector<std::uint64_t> out;
    b.drain([](const std::string&) { return true; }, [&](const StoredMessage& m) { out.push_back(m.timestamp); });
    return out;
}

// Each message here costs 36 + 1 + 64 = 101 bytes.
TEST(ForwardBuffer, DropsTheOldestWhenFullAndCountsThem) {
    ForwardBuffer b(303);
    for (std::uint64_t ts = 1; ts <= 5; ++ts) b.push(message("A", ts));
    EXPECT_EQ(b.size(), 3u);
    EXPECT_LE(b.bytes(), 303u);
    ForwardBuffer::Dropped d = b.takeDropped();
    EXPECT_EQ(d.messages, 2u);
    EXPECT_EQ(d.metrics, 4u);
    // Taking the counts also resets them.
    EXPECT_EQ(b.takeDropped().messages, 0u);
    EXPECT_EQ(drainAll(b), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.bytes(), 0u);
}

TEST(ForwardBuffer, AMessageBiggerThanTheBudgetIsDroppedAndTheRestKept) {
    ForwardBuffer b(303);
    b.push(message("A", 1));
    // This one costs 1000 + 1 + 64 = 1065 bytes, over the whole 303, so it is dropped itself and
    // message 1 is not pushed out for it.
    b.push(message("A", 2, 1000));
    EXPECT_EQ(b.takeDropped().messages, 1u);
    EXPECT_EQ(drainAll(b), (std::vector<std::uint64_t>{1}));
}

TEST(ForwardBuffer, KeepsInOrderWhatCannotGoOutYet) {
    ForwardBuffer b(10000);
    b.push(message("A", 1));
    b.push(message("B", 2));
    b.push(message("A", 3));
    b.push(message("B", 4));
    std::vector<std::uint64_t> sent;
    b.drain([](const std::string& d) { return d == "B"; }, [&](const StoredMessage& m) { sent.push_back(m.timestamp); });
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{2, 4}));
    EXPECT_EQ(drainAll(b), (std::vector<std::uint64_t>{1, 3}));
}

TEST(ForwardBuffer, ABudgetOfZeroTurnsItOff) {
    EXPECT_FALSE(ForwardBuffer(0).enabled());
    EXPECT_TRUE(ForwardBuffer(1).enabled());
}

}  // namespace
}  // namespace tarnel::edge
