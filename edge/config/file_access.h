// Reading the settings file and the files it names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnel::edge {

// The whole content of a regular file of at most maxBytes bytes. On failure
// returns nothing and sets error to a short reason without the path
// ("No such file or directory", "is a directory", "is larger than 65536 bytes").
std::optional<std::string> readWholeFile(const std::string& path, std::size_t maxBytes, std::string& error);

// Whether path names a regular file this process can open for reading; on
// false, error holds a short reason without the path.
bool isReadableFile(const std::string& path, std::string& error);

}  // namespace tarnel::edge
