// infer_datatype_c on arbitrary text: only the five codes ever come out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brevmark.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::uint32_t code = infer_datatype_c(text.c_str());
    if (code != 4 && code != 10 && code != 11 && code != 12 && code != 16) std::abort();
    return 0;
}
