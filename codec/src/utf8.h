// UTF-8 well-formedness as RFC 3629 defines it: no overlong forms, no
// surrogate code points, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace brevmark {

bool is_valid_utf8(const unsigned char* data, std::size_t size);

inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace brevmark
