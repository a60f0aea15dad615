// The data-block address grammar: DBn.DBDbyte, DBn.DBWbyte, DBn.DBBbyte and
// DBn.DBXbyte.bit, letters in any case. Reads and writes share it and differ
// only in how they answer an unknown layout and a bad bit number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnel::s7 {

enum class Layout { DBD, DBW, DBB, DBX };

struct ParsedAddress {
    std::int64_t db = 0;
    Layout layout = Layout::DBB;
    std::int64_t offset = 0;  // byte offset
    int bit = 0;              // DBX only, 0 to 7, once checked
    bool hasBitPart = false;  // DBX only: whether a third part was given
    std::string bitPart;      // and that part as written
};

// The bytes a layout covers on the controller.
std::size_t layoutSize(Layout layout);

// The grammar of reads: DBX needs a bit from 0 to 7.
Error ParseReadAddress(std::string_view text, ParsedAddress& out);

// The grammar of writes: unknown layouts are named; the bit of a DBX
// address is checked by CheckWriteBit, so that its text can differ.
Error ParseWriteAddress(std::string_view text, ParsedAddress& out);
Error CheckWriteBit(ParsedAddress& address);

// What the wire can carry: DB numbers 1 to 65535 and byte offsets whose
// bit address fits 24 bits. Checked before anything is sent.
Error CheckAddressRange(const ParsedAddress& address);

}  // namespace tarnel::s7
