// A fresh certificate with its key, as the certificate store gives ours,
// for the tests of secured chunks and sessions.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocols/opcua/client/security/app_certificate.h"
#include "protocols/opcua/client/security/pki_store.h"

namespace tarnel::opcua::testing {

inline std::shared_ptr<const security::OwnCertificate> makeOwnCertificate(const std::string& name) {
    security::AppCertificateRequest req;
    req.commonName = name;
    req.applicationUri = "urn:test:" + name;
    security::AppCertificate made;
    EXPECT_FALSE(security::createAppCertificate(req, made));
    auto own = std::make_shared<security::OwnCertificate>();
    own->der = made.der;
    own->privateKey = std::move(made.privateKey);
    EXPECT_FALSE(security::certificateThumbprint(own->der, own->thumbprint));
    own->applicationUri = req.applicationUri;
    return own;
}

}  // namespace tarnel::opcua::testing
