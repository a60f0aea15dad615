// Store-and-forward: the data messages made while nothing could be
// published, kept in order within a byte budget, the oldest dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tarnel::edge {

struct StoredMessage {
    std::string deviceId;
    std::uint64_t timestamp = 0;  // when the scan read the values
    std::string metricsJson;      // metric objects marked historical
    std::size_t metricCount = 0;
};

class ForwardBuffer {
public:
    explicit ForwardBuffer(std::size_t budgetBytes) : budget_(budgetBytes) {}

    bool enabled() const { return budget_ > 0; }
    // Keeps the message, dropping the oldest ones while over the budget. A
    // message larger than the whole budget is dropped itself.
    void push(StoredMessage message);
    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    std::size_t bytes() const { return bytes_; }

    // Takes out, in order, the messages of devices `ready` accepts; the rest
    // stay, in order.
    template <typename Ready, typename Publish>
    void drain(Ready ready, Publish publish) {
        std::deque<StoredMessage> kept;
        while (!messages_.empty()) {
            StoredMessage m = std::move(messages_.front());
            messages_.pop_front();
            if (ready(m.deviceId)) {
                bytes_ -= cost(m);
                publish(m);
            } else {
                kept.push_back(std::move(m));
            }
        }
        messages_ = std::move(kept);
    }

    // What was dropped since the last call, then zeroes the counts.
    struct Dropped {
        std::size_t messages = 0;
        std::size_t metrics = 0;
    };
    Dropped takeDropped();
    const Dropped& dropped() const { return dropped_; }

private:
    static std::size_t cost(const StoredMessage& m) { return m.metricsJson.size() + m.deviceId.size() + 64; }

    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::deque<StoredMessage> messages_;
    Dropped dropped_;
};

}  // namespace tarnel::edge
