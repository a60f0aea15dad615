// What an endpoint answers: a status and a body, JSON or plain text. The
// HTTP layer writes it out and knows nothing else of the API.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel {

struct HttpAnswer {
    int status = 200;
    bool plainText = false;  // text/plain with nosniff, otherwise application/json
    std::string body;
    // Further header fields, written as given after the usual ones; a
    // Content-Type here replaces the usual one.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// Plain-text error answer: the message and a line feed.
HttpAnswer plainTextAnswer(int status, std::string_view message);

// 405 "Method not allowed", for a method the endpoint does not serve.
HttpAnswer methodNotAllowed();

}  // namespace tarnel
