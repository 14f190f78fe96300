#include "secrets/secret_store.hpp"

#include "lib/record.hpp"
#include "lib/text.hpp"

namespace orvane::secrets {

Result<SecretRequest> read_secret_request(const json::Value& value) {
    return json::read_record<SecretRequest>(value, "SecretRequest", {json::field("account", &SecretRequest::account)});
}

Result<SetSecretRequest> read_set_secret_request(const json::Value& value) {
    ORVANE_TRY(reader, json::RecordReader::open(value, "SetSecretRequest", {"account", "value"}));
    // Members are read in key order and a missing field shows only after the
    // last of them, so a `value` of the wrong type outranks a missing `account`.
    if (const json::Value* secret = reader.find("value"); secret && !reader.find("account"))
        ORVANE_TRY_STATUS(json::read_text(*secret));
    ORVANE_TRY(account, reader.text("account"));
    ORVANE_TRY(secret, reader.text("value"));
    return SetSecretRequest{std::move(account), std::move(secret)};
}

json::Json to_json(const SecretStatus& status) {
    return json::Json{{"account", status.account}, {"exists", status.exists}};
}

namespace {

Status check_account(const std::string& account) {
    if (text::is_blank(account)) return fail("secret account cannot be empty");
    return success();
}

}  // namespace

Result<SecretStatus> set_secret(SecretStoreState& state, const SetSecretRequest& request) {
    ORVANE_TRY_STATUS(check_account(request.account));
    // The value is kept exactly as given: white space alone is a valid secret.
    if (request.value.empty()) return fail("secret value cannot be empty");
    ORVANE_TRY(store, state.store.lock());
    (*store)[request.account] = request.value;
    return SecretStatus{request.account, true};
}

Result<std::optional<std::string>> get_secret(SecretStoreState& state, const SecretRequest& request) {
    ORVANE_TRY_STATUS(check_account(request.account));
    ORVANE_TRY(store, state.store.lock());
    auto it = store->find(request.account);
    if (it == store->end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Result<SecretStatus> clear_secret(SecretStoreState& state, const SecretRequest& request) {
    ORVANE_TRY_STATUS(check_account(request.account));
    ORVANE_TRY(store, state.store.lock());
    store->erase(request.account);
    return SecretStatus{request.account, false};
}

}  // namespace orvane::secrets
