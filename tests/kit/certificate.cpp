/*
 * Makes a throwaway authority and a server certificate signed by it with OpenSSL, and returns them
 * with the server's key as PEM text. The authority is filled in and signed with its own key first,
 * since the leaf copies its subject as issuer and is signed with the same key. Each certificate
 * gets its basics, then its extensions, then its signature, which covers all that went before; a
 * change after signing would make it invalid.
 */
#include "certificate.hpp"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace orvane::testkit {
namespace {

// Owns the key and frees it once, so functions are handed pkey and a Key must not be copied.
// Generation can fail and leave null, which the free accepts and make_server_certificate checks
// for.
struct Key {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ~Key() { EVP_PKEY_free(pkey); }
};

struct Cert {
    X509* x509 = X509_new();
    ~Cert() { X509_free(x509); }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Needs fill_basics to have run on the certificate, because the "hash" key identifier is computed
// from its public key. For the authority, cert and issuer are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void fill_basics(X509* cert, const std::string& common_name, EVP_PKEY* key) {
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, 0xF3 becoming 0x73 for example, so the positive number still fits in 16
    // bytes when encoded.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starts an hour ago, so a clock slightly behind still accepts it, and ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string subject_alt_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        boost::system::error_code error;
        boost::asio::ip::make_address(name, error);
        if (!out.empty()) out += ",";
        out += (error ? "DNS:" : "IP:") + name;
    }
    return out;
}

}  // namespace

ServerCertificate make_server_certificate(const std::vector<std::string>& names) {
    Key ca_key, leaf_key;
    check(ca_key.pkey && leaf_key.pkey, "key");
    Cert ca, leaf;

    // A name of its own per authority: a store that trusts several of them
    // must never pick the wrong one by name.
    unsigned char tag[8];
    RAND_bytes(tag, sizeof tag);
    std::string authority_name = "Orvane test authority ";
    for (unsigned char byte : tag)
        authority_name += "0123456789abcdef"[byte >> 4], authority_name += "0123456789abcdef"[byte & 0x0F];
    fill_basics(ca.x509, authority_name, ca_key.pkey);
    X509_set_issuer_name(ca.x509, X509_get_subject_name(ca.x509));
    add_extension(ca.x509, ca.x509, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.x509, ca.x509, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.x509, ca.x509, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 when it fails.
    check(X509_sign(ca.x509, ca_key.pkey, EVP_sha256()) > 0, "sign authority");

    // With no names the leaf is called "test" and gets no subjectAltName at all.
    fill_basics(leaf.x509, names.empty() ? "test" : names.front(), leaf_key.pkey);
    X509_set_issuer_name(leaf.x509, X509_get_subject_name(ca.x509));
    add_extension(leaf.x509, ca.x509, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.x509, ca.x509, NID_ext_key_usage, "serverAuth");
    if (!names.empty()) add_extension(leaf.x509, ca.x509, NID_subject_alt_name, subject_alt_names(names));
    check(X509_sign(leaf.x509, ca_key.pkey, EVP_sha256()) > 0, "sign leaf");

    return ServerCertificate{to_pem(ca.x509), to_pem(leaf.x509), to_pem(leaf_key.pkey)};
}

}  // namespace orvane::testkit
