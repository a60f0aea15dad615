// A small HTTP(S) server on 127.0.0.1 for the gateway client's tests: it runs
// on the test's io_context, records every request it reads and answers each
// as the test's script says.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::edge::testing {

struct SeenRequest {
    int connection = 0;  // 0 for the first accepted connection, 1 for the next...
    std::string method;
    std::string target;
    std::string host;
    std::string authorization;
    std::string contentType;
    std::string body;
};

enum class ReplyAction {
    answer,              // answers and keeps the connection
    answerThenClose,     // answers (no "Connection: close") and closes the connection
    closeWithoutAnswer,  // closes the connection once the request is read
    neverAnswer,         // keeps the connection open and says nothing
};

struct ScriptedReply {
    ReplyAction action = ReplyAction::answer;
    int status = 200;
    std::string body;
};

class ScriptedHttpServer {
public:
    using Script = std::function<ScriptedReply(const SeenRequest& request, std::size_t index)>;

    // tls: serve HTTPS with that context; nullptr: plain HTTP.
    ScriptedHttpServer(boost::asio::io_context& io, Script script, boost::asio::ssl::context* tls = nullptr);
    ~ScriptedHttpServer();

    unsigned short port() const { return port_; }
    std::string url() const;

    std::vector<SeenRequest> requests;
    int accepted = 0;
    int closed = 0;                        // connections ended on the server's side
    std::vector<std::string> serverNames;  // TLS: the name each client asked for (SNI), "" for none

private:
    struct State;
    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
};

}  // namespace tarnel::edge::testing
