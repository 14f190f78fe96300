#pragma once
// A certificate authority and a server certificate made at run time.
#include <string>
#include <vector>

namespace orvane::testkit {

struct ServerCertificate {
    std::string ca_pem;  // the authority's certificate
    std::string cert_pem;  // the leaf, signed by the authority
    std::string key_pem;  // the leaf's private key
};

// names: DNS names or IP addresses for the leaf's subjectAltName.
ServerCertificate make_server_certificate(const std::vector<std::string>& names);

}  // namespace orvane::testkit
