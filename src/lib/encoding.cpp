/*
 * Converts byte strings to and from base64 and hex text, and wraps OpenSSL for random bytes,
 * SHA-256, HMAC and comparison. The functions keep no state between calls. Output strings are
 * sized before OpenSSL writes into them, and cut afterwards where the real length can be shorter.
 * Malformed text gives nullopt, while a failing random source throws.
 */
#include "lib/encoding.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orvane::encoding {

std::string base64(std::string_view bytes) {
    // Four characters per started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The NUL that
    // EVP_EncodeBlock appends lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_url(std::string_view bytes) {
    std::string out = base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // EVP_DecodeBlock needs whole groups of four, so missing padding is put back. "YQ" becomes
    // "YQ==", decodes to 3 bytes, and loses two for the padding, leaving "a".
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    std::string out(3 * padded.size() / 4, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    for (std::size_t i = padded.size(); i > 0 && padded[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned so that bytes from 0x80 up do not give a negative index; 0xAF gives digits
    // 10 and 15, "af".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4a" gives hi 4 and lo 10, so (4 << 4) | 10 = 74, the byte 0x4A.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system random source failed");
    return out;
}

std::string sha256(std::string_view bytes) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    static const unsigned char empty_key = 0;
    // An empty view may carry a null pointer, so a real address is passed with length 0.
    const void* key_ptr = key.empty() ? static_cast<const void*>(&empty_key) : key.data();
    HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both sides, so unequal sizes must be settled first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::encoding
