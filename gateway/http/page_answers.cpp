/*
 * Serves the status page's embedded files: pagePaths pairs URL paths with assets, and pageAnswer
 * turns an asset into a response whose media type contentTypeOf picks from the asset's name.
 */
#include "http/page_answers.h"

namespace tarnel::http {

std::string_view contentTypeOf(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".ico", "image/x-icon"},
    };
    // The match is case-sensitive and on the whole ending: "a.json" does not end with ".js" and
    // gets the fallback type.
    for (const auto& [ending, type] : kTypes)
        if (name.ends_with(ending)) return type;
    return "application/octet-stream";
}

HttpAnswer pageAnswer(std::string_view method, const UiAsset& asset) {
    if (method != "GET" && method != "HEAD") return plainTextAnswer(404, "404 page not found");
    HttpAnswer a{200, false, std::string(asset.body)};
    // Setting Content-Type here keeps the server's send() from adding its JSON default. HEAD gets
    // the body too, since send() takes Content-Length from it and then leaves it out.
    a.headers = {
        {"Content-Type", std::string(contentTypeOf(asset.name))},
        {"Content-Security-Policy", std::string(kPagePolicy)},
        {"X-Content-Type-Options", "nosniff"},
        // The files change only with the daemon: a browser asks again each
        // time, and a reload after an upgrade never mixes versions.
        {"Cache-Control", "no-cache"},
        {"Referrer-Policy", "no-referrer"},
    };
    return a;
}

std::vector<std::pair<std::string, const UiAsset*>> pagePaths(std::span<const UiAsset> assets) {
    std::vector<std::pair<std::string, const UiAsset*>> paths;
    for (const UiAsset& a : assets) {
        // The pointers refer into the caller's assets, which must outlive the returned list.
        paths.emplace_back("/ui/" + std::string(a.name), &a);
        if (a.name == "index.html") paths.emplace_back("/", &a);
        // The type follows the asset's name, not the path, so "/favicon.ico" is answered as
        // image/svg+xml.
        if (a.name == "favicon.svg") paths.emplace_back("/favicon.ico", &a);
    }
    return paths;
}

}  // namespace tarnel::http
