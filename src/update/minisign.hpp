#pragma once
// Verification of minisign signatures (Ed25519; "ED" signs the BLAKE2b-512
// digest of the file, legacy "Ed" the file itself). Keys and signatures come
// as the Base64 text of the minisign files, as update descriptions carry them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::update::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// From the Base64 of a public-key file ("untrusted comment: ...\n<key>\n"),
// or of the key line alone.
Result<PublicKey> read_public_key(std::string_view base64_file);
// From the Base64 of a signature file.
Result<Signature> read_signature(std::string_view base64_file);

// BLAKE2b-512, for prehashed signatures over data read in pieces.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::string_view bytes);
    std::string finish();

private:
    struct State;
    State* state_;
};

// Checks the key id, the signature over the data (or over its digest for
// "ED") and the global signature over signature and trusted comment. The
// failure says why: "the signature was made with another key", "the
// signature does not match the file", "the trusted comment was altered".
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);
// For "ED" signatures whose data was hashed as it arrived.
Status verify_digest(const PublicKey& key, const Signature& signature, std::string_view blake2b512_digest);

}  // namespace orvane::update::minisign
