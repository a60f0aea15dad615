// A serial port as a Stream: opened non-blocking, configured raw, waits
// bounded by deadlines.
#pragma once

#include "transport/fd_stream.h"
#include "transport/serial_config.h"

namespace tarnel::transport {

class SerialStream final : public FdStream {
public:
    explicit SerialStream(SerialConfig cfg);
    ~SerialStream() override;

    // Opens and configures the port and holds it exclusively: TIOCEXCL and
    // flock(LOCK_EX | LOCK_NB), refused when another process holds it.
    Error open(Deadline deadline) override;
    Error close() override;
    void discardInput() override;

    const SerialConfig& config() const { return cfg_; }

private:
    Error failure(const char* op, const std::string& reason) const override;
    const char* closedText() const override { return "file already closed"; }

    SerialConfig cfg_;
};

}  // namespace tarnel::transport
