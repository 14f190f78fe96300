/*
 * Computes keyed SHA-256 digests of message bodies through OpenSSL, and turns them into signature
 * text or checks such text against a body. Signing and verifying go through one helper that
 * creates a Mac, feeds it the body and finishes it, so both cover the same bytes in the same way.
 * Each Mac starts as a copy of a per-thread template context and then sets its own key.
 */
#include "hermes/hmac.hpp"

#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "lib/encoding.hpp"

namespace orvane::hermes::hmac {

namespace {

constexpr std::string_view signature_prefix = "sha256=";
constexpr std::size_t digest_size = 32;

// Fetching the algorithm and its digest by name takes locks shared by every
// thread; a per-thread context with the digest already set is copied instead.
EVP_MAC_CTX* hmac_sha256_prototype() {
    struct Prototype {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        Prototype() {
            char digest_name[] = "SHA256";
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                OSSL_PARAM_construct_end(),
            };
            // A failed digest setup leaves ctx null, which the check after the thread_local turns
            // into an exception; as the object stays built, later calls on that thread throw as
            // well.
            if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        ~Prototype() {
            EVP_MAC_CTX_free(ctx);
            EVP_MAC_free(mac);
        }
    };
    thread_local Prototype prototype;
    if (!prototype.ctx) throw std::runtime_error("HMAC-SHA256 is not available from OpenSSL");
    return prototype.ctx;
}

}  // namespace

struct Mac::Context {
    EVP_MAC_CTX* ctx = nullptr;
    ~Context() { EVP_MAC_CTX_free(ctx); }
};

// When the body throws, context_ is already built, so its destructor still frees the copied
// context.
Mac::Mac(std::string_view secret) : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MAC_CTX_dup(hmac_sha256_prototype());
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const unsigned char empty_key = 0;
    const auto* key = secret.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(secret.data());
    if (!context_->ctx || EVP_MAC_init(context_->ctx, key, secret.size(), nullptr) != 1)
        throw std::runtime_error("failed to initialise HMAC-SHA256");
}

// Defaulted here because Context is incomplete in the header; a moved-from Mac holds no context
// and may only be assigned to or destroyed.
Mac::Mac(Mac&&) noexcept = default;
Mac& Mac::operator=(Mac&&) noexcept = default;
Mac::~Mac() = default;

void Mac::update(std::string_view bytes) {
    if (bytes.empty()) return;
    EVP_MAC_update(context_->ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Mac::finish() {
    std::string digest(digest_size, '\0');
    std::size_t written = 0;
    EVP_MAC_final(context_->ctx, reinterpret_cast<unsigned char*>(digest.data()), &written, digest.size());
    digest.resize(written);
    return digest;
}

Mac new_mac(std::string_view secret) { return Mac(secret); }

namespace {

std::string body_digest(std::string_view secret, std::string_view body) {
    Mac mac = new_mac(secret);
    mac.update(body);
    return mac.finish();
}

}  // namespace

std::string sign_webhook_body(std::string_view secret, std::string_view body) {
    return std::string(signature_prefix) + encoding::hex_lower(body_digest(secret, body));
}

Status verify_webhook_signature(std::string_view secret, std::string_view body, std::string_view signature) {
    std::string_view hex = signature;
    if (hex.size() >= signature_prefix.size() && hex.substr(0, signature_prefix.size()) == signature_prefix)
        hex.remove_prefix(signature_prefix.size());
    const auto given = encoding::hex_decode(hex);
    if (!given) return fail("signature hex is invalid");
    const std::string expected = body_digest(secret, body);
    // A well-formed but short value ends here: "sha256=ab" decodes to one byte, not 32, so it is a
    // mismatch and not invalid hex.
    if (given->size() != digest_size) return fail("signature mismatch");
    // Comparing in constant time keeps the duration from telling how many leading bytes matched.
    if (!encoding::constant_time_equal(*given, expected)) return fail("signature mismatch");
    return success();
}

}  // namespace orvane::hermes::hmac
