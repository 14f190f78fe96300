#pragma once
// Base64, hex and the cryptographic primitives the modules share.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::encoding {

std::string base64(std::string_view bytes);  // standard alphabet, padded
std::string base64_url(std::string_view bytes);  // URL-safe alphabet, no padding
std::optional<std::string> base64_decode(std::string_view text);  // standard, padded or not
std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// Bytes from the operating system's cryptographic source.
std::string random_bytes(std::size_t count);

std::string sha256(std::string_view bytes);  // 32 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace orvane::encoding
