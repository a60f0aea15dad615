// What the request decoders share: the text rules of JSON input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::json {

// Deep enough for any real request, shallow enough that the recursive
// conversion and destruction stay well inside a thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Appends `s` to `out`, replacing every byte that is not part of a valid
// UTF-8 sequence with U+FFFD.
void appendSanitised(std::string& out, std::string_view s);

// The parser refuses \u escapes of unpaired surrogates; like invalid UTF-8
// they stand for U+FFFD. Returns true when `body` needed a change, with the
// mended body in `mended`.
bool replaceLoneSurrogates(std::string_view body, std::string& mended);

// Compares a key from the request with a field's lower-case key without
// regard to letter case: ASCII letters fold, and so do the Kelvin sign and
// the long s, which fold to k and s.
bool equalFold(std::string_view key, std::string_view lowerField);

}  // namespace tarnel::json
