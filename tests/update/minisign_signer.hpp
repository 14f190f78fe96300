/*
 * An object holds one generated key pair and an 8-byte id, and the id goes into the public key and
 * the signatures alike, which lets a verifier match the two. A signature file takes two signing
 * steps: first the data or its digest, then that signature together with the trusted comment. The
 * Base64 variants encode the finished text file once more, so the key and signature lines inside
 * are encoded twice.
 */
#pragma once
// Makes minisign key pairs and signatures for tests (Ed25519 through
// OpenSSL), in the files' own text forms and as the Base64 that update
// descriptions and the build setting carry.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "update/minisign.hpp"
#include "lib/encoding.hpp"

namespace orvane::update::testing {

class MinisignSigner {
public:
    // The id is random and not derived from the key, so two signers can be given the same one.
    MinisignSigner() : key_id_(encoding::random_bytes(8)) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
        key_.reset(key);
    }
    // Pass 8 bytes: the id is placed between the 2-byte tag and the key or signature without
    // padding or a length.
    void use_key_id(std::string id) { key_id_ = std::move(id); }

    std::string public_key_file() const {
        std::array<unsigned char, 32> raw{};
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
        // 2 bytes of tag, 8 of id and 32 of key make 42 bytes, or 56 Base64 characters.
        const std::string line = "Ed" + key_id_ + std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
        return "untrusted comment: minisign public key " + encoding::hex_lower(key_id_) + "\n" +
               encoding::base64(line) + "\n";
    }
    std::string public_key_base64() const { return encoding::base64(public_key_file()); }

    // "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
    std::string signature_file(std::string_view data,
                               std::string_view trusted_comment = "timestamp:1765843200\tfile:orvane",
                               std::string_view algorithm = "ED") const {
        std::string message(data);
        // Any other algorithm text is written into the file as given, and the data is signed
        // without hashing.
        if (algorithm == "ED") {
            minisign::Blake2b512 hash;
            hash.update(data);
            message = hash.finish();
        }
        const std::string signature = sign(message);
        // The second signature ties the comment to the first one, so a changed comment is
        // detectable even when the data is untouched.
        const std::string global = sign(signature + std::string(trusted_comment));
        return "untrusted comment: signature from minisign secret key\n" +
               encoding::base64(std::string(algorithm) + key_id_ + signature) +
               "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encoding::base64(global) + "\n";
    }
    std::string signature_base64(std::string_view data, std::string_view algorithm = "ED") const {
        return encoding::base64(signature_file(data, "timestamp:1765843200\tfile:orvane", algorithm));
    }

private:
    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so OpenSSL wants no digest here and takes the message in a
        // single EVP_DigestSign call.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        std::array<unsigned char, 64> out{};
        std::size_t length = out.size();
        EVP_DigestSign(ctx, out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<const char*>(out.data()), length);
    }

    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::string key_id_;
};

}  // namespace orvane::update::testing
