// The certificate store: our own certificate and the trust in servers'.
#include "protocols/opcua/client/security/pki_store.h"

#include "protocols/opcua/client/security/openssl_util.h"

namespace tarnel::opcua::security {

PkiStore::PkiStore(PkiSettings settings) : settings_(std::move(settings)) {}

Error PkiStore::ownCertificate(std::shared_ptr<const OwnCertificate>&) {
    return detail::failure("the certificate store is not built yet");
}

Error PkiStore::checkServerCertificate(std::span<const std::uint8_t>, std::string_view) {
    return detail::failure("the certificate store is not built yet");
}

}  // namespace tarnel::opcua::security
