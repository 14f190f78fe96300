#pragma once
// Secret values kept in memory for the life of the process, each under an
// account name; never written anywhere and separate from the keychain.
#include <optional>
#include <string>
#include <unordered_map>

#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::secrets {

struct SecretStoreState {
    Guarded<std::unordered_map<std::string, std::string>> store{"secret store lock poisoned"};
};

struct SecretRequest {
    std::string account;
};

struct SetSecretRequest {
    std::string account;
    std::string value;
};

struct SecretStatus {
    std::string account;
    bool exists = false;
};

Result<SecretRequest> read_secret_request(const json::Value& value);
Result<SetSecretRequest> read_set_secret_request(const json::Value& value);
json::Json to_json(const SecretStatus& status);

Result<SecretStatus> set_secret(SecretStoreState& state, const SetSecretRequest& request);
Result<std::optional<std::string>> get_secret(SecretStoreState& state, const SecretRequest& request);
Result<SecretStatus> clear_secret(SecretStoreState& state, const SecretRequest& request);

}  // namespace orvane::secrets
