// The status page's answers: types, the content policy, the paths of its
// files, and the methods that find nothing.
#include "http/page_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tarnel::http {
namespace {

// Turns the ordered header list into a map for lookup by name. If a name occurred twice, the last
// value would win, so this cannot reveal duplicates.
std::map<std::string, std::string> headersOf(const HttpAnswer& a) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : a.headers) out[name] = value;
    return out;
}

TEST(PageAnswers, FileWithTypePolicyAndNosniff) {
    const UiAsset page{"index.html", "<!doctype html><title>t</title>"};
    // HEAD is expected to carry the same body as GET in the answer itself; pageAnswer does not
    // drop it.
    for (const char* m : {"GET", "HEAD"}) {
        const HttpAnswer a = pageAnswer(m, page);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, page.body);
        // Not const because operator[] is used below: a missing header then reads as an empty
        // string and fails its check instead of throwing.
        auto h = headersOf(a);
        EXPECT_EQ(h["Content-Type"], "text/html; charset=utf-8");
        EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
        const std::string& csp = h["Content-Security-Policy"];
        EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
        // The semicolon in the search text matters: it proves that 'self' ends the script-src
        // list, with no further source after it.
        EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    }
}

TEST(PageAnswers, OtherMethodsFindNothingAsBefore) {
    // Method names are case-sensitive, so "get" is treated like any other method that is not
    // served.
    for (const char* m : {"POST", "PUT", "DELETE", "get"}) {
        const HttpAnswer a = pageAnswer(m, UiAsset{"index.html", "x"});
        EXPECT_EQ(a.status, 404) << m;
        EXPECT_EQ(a.body, "404 page not found\n") << m;
        EXPECT_TRUE(a.plainText);
    }
}

TEST(PageAnswers, ContentTypes) {
    // The type follows the file name's extension; "blob" has none and falls back to the general
    // binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"app.js", "text/javascript; charset=utf-8"}, {"app.css", "text/css; charset=utf-8"},
        {"favicon.svg", "image/svg+xml"},             {"LICENSE.txt", "text/plain; charset=utf-8"},
        {"font.woff2", "font/woff2"},                 {"blob", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeOf(name), type) << name;
}

TEST(PageAnswers, PathsOfTheFiles) {
    const UiAsset files[] = {{"app.js", "a"}, {"favicon.svg", "f"}, {"index.html", "i"}};
    std::map<std::string, std::string> served;
    // Each entry pairs a URL path with a pointer to one of the files above, so the array must
    // outlive the result.
    for (const auto& [path, asset] : pagePaths(files)) served[path] = std::string(asset->name);
    // Three files give five paths: the index page also answers at the root, and the SVG icon also
    // answers the /favicon.ico that browsers ask for by themselves.
    const std::map<std::string, std::string> want = {
        {"/", "index.html"},          {"/ui/index.html", "index.html"}, {"/ui/app.js", "app.js"},
        {"/ui/favicon.svg", "favicon.svg"}, {"/favicon.ico", "favicon.svg"},
    };
    EXPECT_EQ(served, want);
}

TEST(PageAnswers, TheBuiltPageIsCompiledIn) {
    const auto assets = uiAssets();
    const auto has = [&](std::string_view name) {
        // The body must be non-empty too, so that an asset embedded from an empty file does not
        // pass.
        return std::any_of(assets.begin(), assets.end(), [&](const UiAsset& a) { return a.name == name && !a.body.empty(); });
    };
    EXPECT_TRUE(has("index.html"));
    EXPECT_TRUE(has("app.js"));
    std::size_t total = 0;
    for (const UiAsset& a : assets) total += a.body.size();
    // The limit is 200 KiB, 204800 bytes, for the sum of all bodies, so adding a file uses up the
    // same allowance.
    EXPECT_LT(total, 200u * 1024) << "the page's files together";
}

}  // namespace
}  // namespace tarnel::http
