// HTTP/1.1 server: one thread per client connection (requests on one
// keep-alive connection in order, connections concurrent), an exact-path
// route table, no time limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api/answer.h"
#include "util/error.h"

namespace tarnel::http {

using Handler = std::function<HttpAnswer(std::string_view method, std::string_view body)>;

class Server {
public:
    // Exact path (the query string is not part of it).
    void route(std::string path, Handler handler);

    // Binds all interfaces on `port` and serves until the listener fails;
    // returns the listener's error.
    Error listenAndServe(std::uint16_t port);

    // The answer for one request; what each connection thread calls.
    HttpAnswer dispatch(std::string_view target, std::string_view method, std::string_view body) const;

private:
    std::map<std::string, Handler, std::less<>> routes;
};

}  // namespace tarnel::http
