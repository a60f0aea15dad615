// The birth/death sequence number (bdSeq), kept in a small state file so that
// a restarted node never repeats the number its last connection used.
#pragma once

#include <cstdint>
#include <string>

namespace tarnel::edge {

class BdSeqStore {
public:
    // path empty: the number lives in memory only.
    explicit BdSeqStore(std::string path);

    // Reads the file, if any. A missing file starts at 0; an unreadable or
    // malformed one is an error (text in `error`), since going on could
    // repeat a number.
    bool load(std::string& error);

    // The number for the next CONNECT, recorded as used before it is sent.
    // Returns false with `error` when the file cannot be written.
    bool claimNext(std::uint8_t& claimed, std::string& error);
    // Gives back the last claimed number when its CONNECT was never sent
    // (the TCP connection failed), so that the next attempt uses it again.
    void giveBack();

private:
    bool write(int last, std::string& error) const;

    std::string path_;
    int last_ = -1;      // the last number used; -1 none yet
    int previous_ = -1;  // last_ before the latest claim
};

}  // namespace tarnel::edge
