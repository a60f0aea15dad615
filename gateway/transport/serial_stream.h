// A serial port as a Stream: opened non-blocking, configured raw, waits
// bounded by deadlines.
#pragma once

#include "transport/serial_config.h"
#include "transport/stream.h"

namespace tarnel::transport {

class SerialStream final : public Stream {
public:
    explicit SerialStream(SerialConfig cfg);
    ~SerialStream() override;

    Error open(Deadline deadline) override;
    Error close() override;
    bool isOpen() const override { return fd_ >= 0; }
    Error writeAll(std::span<const std::uint8_t> bytes, Deadline deadline) override;
    ReadResult readSome(std::span<std::uint8_t> bytes, Deadline deadline) override;
    void discardInput() override;

    const SerialConfig& config() const { return cfg_; }

private:
    Error failure(const char* op, const char* reason) const;

    SerialConfig cfg_;
    int fd_ = -1;
};

}  // namespace tarnel::transport
