/*
 * Decodes minisign public keys and signatures from Base64 text and checks them with OpenSSL. Both
 * readers test lengths and markers before copying into the fixed-size fields, so verification
 * works on complete values. The two verify functions end in one shared check, which takes the
 * message that was actually signed: the data itself for a legacy signature, its BLAKE2b-512 digest
 * for a prehashed one. A caller that receives data in pieces feeds the hash class and hands over
 * the digest.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "lib/encoding.hpp"
#include "lib/text.hpp"

namespace orvane::update::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Blank lines at the end carry nothing.
std::vector<std::string> lines_of(std::string_view text) {
    const auto split = text::lines(text);
    std::vector<std::string> lines(split.begin(), split.end());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads exactly N bytes whatever the length of the view, so callers check the decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 takes the whole message in one call, and no digest is named because the algorithm does
// its own hashing. `signature` must point at 64 bytes. An OpenSSL error gives false, the same as a
// mismatch.
bool ed25519_verifies(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

Status verify_signed_message(const PublicKey& key, const Signature& signature, std::string_view message) {
    // Compared first, so that a signature from another key gets its own message instead of a plain
    // mismatch.
    if (key.key_id != signature.key_id) return fail("the signature was made with another key");
    if (!ed25519_verifies(key, signature.signature.data(), message))
        return fail("the signature does not match the file");
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix; any other order or an included prefix would fail to verify.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (!ed25519_verifies(key, signature.global_signature.data(), global))
        return fail("the trusted comment was altered");
    return success();
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view base64_file) {
    auto decoded = encoding::base64_decode(text::trim(base64_file));
    if (!decoded) return fail("the public key is not Base64");
    std::optional<std::string> raw;
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. A whole file decodes to text that
    // opens with its comment line, so it goes to the other branch.
    if (decoded->size() == 42 && decoded->substr(0, 2) == "Ed") {
        raw = *decoded;  // the key line given alone
    } else {
        auto lines = lines_of(*decoded);
        // A second line that does not decode leaves `raw` empty, which the size check below
        // rejects.
        if (lines.size() == 2 && starts_with(lines[0], untrusted_prefix)) raw = encoding::base64_decode(lines[1]);
    }
    if (!raw || raw->size() != 42) return fail("the public key is not a minisign public key");
    if (raw->substr(0, 2) != "Ed") return fail("the public key's algorithm is not Ed25519");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view base64_file) {
    auto file = encoding::base64_decode(text::trim(base64_file));
    if (!file) return fail("the signature is not Base64");
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !starts_with(lines[0], untrusted_prefix) || !starts_with(lines[2], trusted_prefix))
        return fail("the signature is not a minisign signature");
    auto signature_bytes = encoding::base64_decode(lines[1]);
    auto global_bytes = encoding::base64_decode(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
    // bare bytes.
    if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes || global_bytes->size() != 64)
        return fail("the signature is not a minisign signature");
    const std::string algorithm = signature_bytes->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("unsupported signature algorithm");
    Signature signature;
    signature.prehashed = algorithm == "ED";
    copy_into(signature.key_id, std::string_view(*signature_bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*signature_bytes).substr(10, 64));
    signature.trusted_comment = lines[2].substr(trusted_prefix.size());
    copy_into(signature.global_signature, *global_bytes);
    return signature;
}

struct Blake2b512::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Blake2b512::Blake2b512() : state_(new State) { EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr); }
Blake2b512::~Blake2b512() { delete state_; }

void Blake2b512::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

// Ends the hash, so it is called once, after the last update. The result is 64 raw bytes, not hex.
std::string Blake2b512::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!signature.prehashed) return verify_signed_message(key, signature, data);
    Blake2b512 hash;
    hash.update(data);
    return verify_signed_message(key, signature, hash.finish());
}

Status verify_digest(const PublicKey& key, const Signature& signature, std::string_view blake2b512_digest) {
    if (!signature.prehashed) return fail("a legacy signature needs the whole file");
    return verify_signed_message(key, signature, blake2b512_digest);
}

}  // namespace orvane::update::minisign
