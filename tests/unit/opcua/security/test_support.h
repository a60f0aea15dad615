// Hex text, temporary folders and the openssl command-line tool for the
// security tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace tarnel::opcua::security::testing {

// Skips whatever is not a hex digit, so "AB:CD" gives two bytes. Letters a to f inside ordinary
// words still count as digits, so labels must be cut off first.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The first digit of a pair waits here, and -1 means none is waiting. It survives skipped
    // characters, so "A B" gives the single byte 0xab.
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0) continue;  // spaces and colons separate bytes
        if (high < 0) {
            high = v;
        } else {
            // For "2b" this is 2 * 16 + 11 = 43, which is 0x2b.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

template <typename Bytes>
std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // Where char is signed, a byte such as 0xf0 would be negative and index before the digits;
        // the cast keeps both indexes within 0 to 15.
        const auto v = static_cast<std::uint8_t>(b);
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// A fresh folder under the test temp dir, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "opcua-security-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
        // pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem error, which would
        // end the program if it left a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    // The explicit span selects the byte overload above; passing the text on as it is would call
    // this function again.
    writeFile(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;  // standard output
};

// Runs a shell command (standard error to the test's log) and collects
// its standard output.
inline CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The status is still -1 here, so a pipe that could not be opened looks like a command that
    // did not exit normally.
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so the code has to be extracted. A shell
    // ended by a signal leaves -1.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// The openssl tool's output with every non-hex character dropped, e.g.
// "AB:CD:..." or "SHA1 Fingerprint=AB:..." after the '='.
inline std::vector<std::uint8_t> hexAfter(const std::string& output, char marker) {
    // Cuts at the first marker, because a label such as "SHA1 Fingerprint" contains hex digits of
    // its own. Without a marker the whole output is read.
    const auto at = output.find(marker);
    return fromHex(at == std::string::npos ? std::string_view(output) : std::string_view(output).substr(at + 1));
}

}  // namespace tarnel::opcua::security::testing
