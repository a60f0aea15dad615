// The message sequence number of a session: 0 on NBIRTH, then one more per
// birth, data or device death message, 255 followed by 0.
#pragma once

#include <cstdint>

namespace tarnel::edge {

class MessageSequence {
public:
    // The number for an NBIRTH, which starts the count again.
    std::uint8_t restart() {
        next_ = 1;
        return 0;
    }
    std::uint8_t next() { return next_++; }

private:
    std::uint8_t next_ = 0;
};

}  // namespace tarnel::edge
