// What the gateway client's socket tests share: an io_context run until a
// condition holds, and a script that answers like the gateway does.
#pragma once

#include "scripted_http_server.h"

#include "edge/gateway/gateway_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace tarnel::edge::testing {

// Runs io until done() holds, or gives up after limit (a hung client fails
// the test instead of hanging it).
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        if (io.stopped()) io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The gateway's 200 answers: a connection id; for /read the value i and
// datatype "int" for the i-th address; for /write success for each item.
inline ScriptedReply gatewayLikeReply(const SeenRequest& request) {
    namespace json = boost::json;
    if (request.target == "/connect") return {ReplyAction::answer, 200, R"({"connection_id":"c1","status":"connected"})" "\n"};
    boost::system::error_code ec;
    const json::value body = json::parse(request.body, ec);
    if (ec) return {ReplyAction::answer, 400, R"({"error":"Invalid JSON request"})" "\n"};
    json::array results;
    if (request.target == "/read") {
        const auto& addresses = body.at("addresses").as_array();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            results.push_back(json::object{{"value", i}, {"datatype", "int"}});
        }
    } else {
        for (std::size_t i = 0; i < body.at("writes").as_array().size(); ++i) {
            results.push_back(json::object{{"status", "success"}});
        }
    }
    return {ReplyAction::answer, 200, json::serialize(json::object{{"results", results}}) + "\n"};
}

inline GatewayTarget targetOf(const ScriptedHttpServer& server, std::string token = "",
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return GatewayTarget{server.url(), std::move(token), "", timeout};
}

inline int countTarget(const ScriptedHttpServer& server, const std::string& target) {
    int count = 0;
    for (const auto& request : server.requests) count += request.target == target;
    return count;
}

}  // namespace tarnel::edge::testing
