/*
 * Adapts a shared TcpClientHandler to the S7Client interface. NewClient wraps the handler, and
 * ReadDB and WriteDB pass their arguments straight to read and write of its impl(), so the client
 * keeps no protocol state of its own.
 */
#include "protocols/s7/client/handler_impl.h"
#include "protocols/s7/client/texts.h"

namespace tarnel::s7 {
namespace {

class RequestClient final : public S7Client {
public:
    explicit RequestClient(std::shared_ptr<TcpClientHandler> h) : handler_(std::move(h)) {}

    Error ReadDB(std::uint16_t db, std::uint32_t start, std::span<std::uint8_t> into) override {
        if (!handler_) return text::nullConnection("");
        return handler_->impl().read(db, start, into);
    }

    Error WriteDB(std::uint16_t db, std::uint32_t start, std::span<const std::uint8_t> from) override {
        if (!handler_) return text::nullConnection("");
        return handler_->impl().write(db, start, from);
    }

private:
    // Shared, so the handler lives at least as long as this client.
    std::shared_ptr<TcpClientHandler> handler_;
};

}  // namespace

std::shared_ptr<S7Client> NewClient(std::shared_ptr<TcpClientHandler> handler) {
    return std::make_shared<RequestClient>(std::move(handler));
}

}  // namespace tarnel::s7
