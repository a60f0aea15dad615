// The status page's files, compiled into the daemon from gateway/ui (the
// build writes their bytes into a source of its own).
#pragma once

#include <span>
#include <string_view>

namespace tarnel::http {

struct UiAsset {
    std::string_view name;  // the file name, "index.html"
    std::string_view body;
};

// Every file, by name.
std::span<const UiAsset> uiAssets();

}  // namespace tarnel::http
