/*
 * Adds messages at the back and evicts from the front, keeping bytes_ equal to the summed cost of
 * the queue.
 */
#include "edge/sparkplug/forward_buffer.h"

namespace tarnel::edge {

void ForwardBuffer::push(StoredMessage message) {
    const std::size_t c = cost(message);
    // Checked before evicting, since the loop below would empty the queue for a message that still
    // cannot fit.
    if (c > budget_) {
        ++dropped_.messages;
        dropped_.metrics += message.metricCount;
        return;
    }
    while (!messages_.empty() && bytes_ + c > budget_) {
        bytes_ -= cost(messages_.front());
        ++dropped_.messages;
        dropped_.metrics += messages_.front().metricCount;
        messages_.pop_front();
    }
    bytes_ += c;
    messages_.push_back(std::move(message));
}

ForwardBuffer::Dropped ForwardBuffer::takeDropped() {
    Dropped d = dropped_;
    dropped_ = {};
    return d;
}

}  // namespace tarnel::edge
