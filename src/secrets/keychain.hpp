#pragma once
// Where the settings' secret values live between runs. One item per account
// (the settings field's key); values are bytes of any kind, NUL included.
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::secrets {

class Keychain {
public:
    virtual ~Keychain() = default;
    // The item's value, or none when there is no item.
    virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
    // Creates the item or replaces its value.
    virtual Status write(std::string_view account, std::string_view value) = 0;
    // Removes the item; a missing item is no error.
    virtual Status remove(std::string_view account) = 0;
};

// The desktop's Secret Service (D-Bus org.freedesktop.secrets), items in its
// default collection under the schema "io.orvane.desktop" with attributes
// `service` = "io.orvane.desktop" and `account`. Failures carry the Secret
// Service's own message; where none answers, every call fails saying so and
// nothing is kept anywhere else.
Keychain& secret_service_keychain();

}  // namespace orvane::secrets
