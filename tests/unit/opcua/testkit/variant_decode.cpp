// A Variant decoded on its own, starting at nesting level 0.
#include "testkit/variant_decode.h"

#include "protocols/opcua/encoding/codec_internal.h"

namespace tarnel::opcua {

Error decode(Reader& r, Variant& v) { return detail::decodeVariant(r, v, 0); }

}  // namespace tarnel::opcua
