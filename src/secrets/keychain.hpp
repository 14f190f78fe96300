#pragma once
// Where the settings' secret values live between runs. One item per account
// (the settings field's key); values are bytes of any kind, NUL included.
#include <chrono>
#include <functional>
#include <memory>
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
    // Runs `calls` (reads, writes and removals on this thread) as one
    // conversation with the store where it has such a thing: the Secret
    // Service then opens one connection and one session for them all.
    virtual Status in_one_conversation(const std::function<Status()>& calls) { return calls(); }
};

// How long a call waits for the Secret Service. A plain call is answered by
// the service at once or not at all; an unlock prompt is answered by the user.
struct SecretServiceBounds {
    std::chrono::milliseconds call{std::chrono::seconds(5)};
    std::chrono::milliseconds prompt{std::chrono::minutes(5)};
    // While one keyring hands over to another (`--replace`), or the bus
    // starts one on demand, nobody owns the service's name for a moment.
    std::chrono::milliseconds handover{std::chrono::seconds(2)};
    // Calls that were waiting behind a dismissed unlock prompt run one after
    // another as soon as it ends: a call that asks for an unlock within this
    // time of the last refusal takes that refusal as its own answer.
    std::chrono::milliseconds refusal_shared_for{std::chrono::seconds(1)};
};

// The desktop's Secret Service (D-Bus org.freedesktop.secrets), items in its
// default collection under the schema "io.orvane.desktop" with attributes
// `service` = "io.orvane.desktop" and `account`. Failures carry the Secret
// Service's own message; where none answers, every call fails saying so and
// nothing is kept anywhere else.
//
// Every call reaches whichever process owns the service's name at that
// moment, so a restarted keyring is found again; one that finds the name
// without an owner waits up to the handover bound for the next. A locked
// keyring (also one loaded locked from its file, whose items a search by
// schema does not find) is unlocked through the service's own prompt; when
// that is dismissed or cannot be shown the call fails with "the keyring is
// locked: ..." and nothing is read as missing or written. A prompt whose
// keyring goes away (killed, replaced) ends at once, and the call asks the
// keyring that owns the name next. One prompt is open at a time, and the
// calls that waited for it share its outcome. Of two items of one account
// (another tool's copy) a read takes the one written last, and a write
// leaves one. Once the
// service has let a call's bound pass, later calls fail at once saying how
// long it has not answered, until it answers again. Calls may come from any
// thread, several at once.
Keychain& secret_service_keychain();
std::unique_ptr<Keychain> make_secret_service_keychain(SecretServiceBounds bounds);

}  // namespace orvane::secrets
