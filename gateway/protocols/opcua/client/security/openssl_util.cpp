/*
 * Turns a failed step into an Error text; one form drains OpenSSL's per-thread error queue, so
 * that a later failure does not report the same reasons again.
 */
#include "protocols/opcua/client/security/openssl_util.h"

#include <openssl/err.h>

namespace tarnel::opcua::security::detail {

Error opensslFailure(std::string_view what) {
    std::string text = "opcua security: ";
    text.append(what);
    bool first = true;
    unsigned long code = 0;
    // ERR_get_error removes the oldest entry, so the reasons appear oldest first.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text.append(first ? ": " : "; ").append(buf);
        first = false;
    }
    return Error::failure(std::move(text));
}

Error failure(std::string_view what) {
    std::string text = "opcua security: ";
    text.append(what);
    return Error::failure(std::move(text));
}

}  // namespace tarnel::opcua::security::detail
