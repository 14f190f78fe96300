#pragma once
// The account service's answer to a desktop login exchange, read strictly
// from its body text and handed to the page as read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::auth {

// Every field may be missing: the page reads only the e-mail address, and
// only when it is there.
struct DesktopAuthUser {
    std::optional<std::string> id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> image;
};

struct DesktopAuthSession {
    bool ok = false;
    std::string token;
    bool authenticated = false;
    std::optional<DesktopAuthUser> user;
    std::optional<std::string> plan;
    std::vector<std::string> features;
};

// Parses JSON text in which no object names a member twice; the failure is
// the reader's message ("duplicate field `token`").
Result<json::Value> parse_without_duplicate_keys(std::string_view text);

// Unknown keys are skipped; null `user` or `plan` read as missing. Messages
// name the fault: "missing field `features`", "duplicate field `ok`",
// "invalid type: string \"yes\", expected a boolean", "a number is out of
// range" (1e400), "JSON nested deeper than 128 levels".
Result<DesktopAuthSession> read_desktop_auth_session(std::string_view body);

json::Json to_json(const DesktopAuthSession& session);

}  // namespace orvane::auth
