// The status page: the answers of its files and the paths they are served
// at. The page loads only from the gateway's own origin: each answer
// carries a Content-Security-Policy that allows nothing else and no inline
// script or style, and X-Content-Type-Options: nosniff.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/answer.h"
#include "http/ui_assets.h"

namespace tarnel::http {

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

// GET and HEAD: 200 with the file, its type, the policy and nosniff. Other
// methods answer as unknown paths do: 404 "404 page not found".
HttpAnswer pageAnswer(std::string_view method, const UiAsset& asset);

// The media type of a file by its name's ending.
std::string_view contentTypeOf(std::string_view name);

// Where each file is served: index.html at "/", every file F at "/ui/F",
// favicon.svg also at "/favicon.ico".
std::vector<std::pair<std::string, const UiAsset*>> pagePaths(std::span<const UiAsset> assets);

}  // namespace tarnel::http
