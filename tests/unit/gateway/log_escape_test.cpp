/*
 * Pins down how escapeControls makes text fit for a single log line: control bytes turn into
 * visible escapes and the rest passes unchanged. A table covers typical messages, then a loop
 * tries each possible byte.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::log {
namespace {

TEST(LogEscape, ControlBytesAreEscapedAndEverythingElseKept) {
    // Existing backslashes are not doubled, so the output cannot be turned back into the input
    // unambiguously. The length 7 counts the embedded NUL, at which the string would otherwise
    // end.
    const struct {
        std::string in;
        const char* want;
    } cases[] = {
        {"", ""},
        {"Connecting to Siemens S7 PLC at 10.0.0.1 (Rack: 0, Slot: 1)", "Connecting to Siemens S7 PLC at 10.0.0.1 (Rack: 0, Slot: 1)"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\ttab", "\\ttab"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash and \"quotes\" stay", "back\\slash and \"quotes\" stay"},
        {"space ~ and UTF-8 \xc3\xa9 \xe2\x80\xa8 stay", "space ~ and UTF-8 \xc3\xa9 \xe2\x80\xa8 stay"},
        {"high bytes \x80\xff stay", "high bytes \x80\xff stay"},
        {"ip=1.2.3.4\n2026/01/01 00:00:00 forged", "ip=1.2.3.4\\n2026/01/01 00:00:00 forged"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(LogEscape, EveryControlByteLeavesNoControlByte) {
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const std::string out = escapeControls(in);
        const bool control = b < 0x20 || b == 0x7f;
        if (!control) {
            EXPECT_EQ(out, in) << b;
            continue;
        }
        ASSERT_GE(out.size(), 2u) << b;
        EXPECT_EQ(out[0], '\\') << b;
        for (const char ch : out) {
            // Where char is signed, bytes from 0x80 up are negative and would wrongly count as
            // below 0x20.
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << b;
        }
    }
}

}  // namespace
}  // namespace tarnel::log
