/*
 * Turns the service's response text into a DesktopAuthSession, and a session back into JSON. The
 * text first goes through parse_without_duplicate_keys, whose parser callback checks nesting and
 * member names while the parse runs; only a value that passes is read field by field. Parser
 * exceptions end there and become failures.
 */
#include "auth/session.hpp"

#include <set>

#include "lib/record.hpp"

namespace orvane::auth {

namespace {

// Remembers the member names of every object being parsed, innermost last.
class DuplicateKeyWatch {
public:
    // The library accepts a repeated name silently, so names are gathered from the key events. One
    // set per open object keeps equal names in different objects apart: {"a":{"x":1},"b":{"x":2}}
    // passes, while {"x":1,"x":2} records x. Later duplicates do not replace the first.
    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) open_.emplace_back();
        else if (event == Event::object_end && !open_.empty()) open_.pop_back();
        else if (event == Event::key && !open_.empty() && !duplicate_) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (!open_.back().insert(name).second) duplicate_ = name;
        }
        // Returning false would make the parser drop the element; the duplicate is reported after
        // the parse instead.
        return true;
    }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    // The back is the object whose members are being read now. Arrays add no entry, as they have
    // no member names.
    std::vector<std::set<std::string>> open_;
    std::optional<std::string> duplicate_;
};

Result<std::vector<std::string>> read_text_list(const json::Value& value) {
    return json::read_list<std::string>(value, json::read_text);
}

Result<DesktopAuthUser> read_user(const json::Value& value) {
    using U = DesktopAuthUser;
    return json::read_record<U>(value, "DesktopAuthUser",
                                {
                                    json::field("id", &U::id),
                                    json::field("email", &U::email),
                                    json::field("name", &U::name),
                                    json::field("image", &U::image),
                                });
}

}  // namespace

Result<json::Value> parse_without_duplicate_keys(std::string_view text) {
    DuplicateKeyWatch watch;
    json::Value value;
    try {
        value = json::Value::parse(text, [&](int depth, nlohmann::json::parse_event_t event, json::Value& parsed) {
            // The nesting guard goes first, and the watch sees an event only when the guard
            // returns true.
            return json::guard_nesting_depth(depth, event, parsed) && watch.on_event(event, parsed);
        });
    } catch (const nlohmann::json::parse_error& error) {
        // This handler has to stand before the one for nlohmann::json::exception, its base class,
        // or syntax errors would be reported as numbers out of range.
        std::string message = error.what();
        // The library's own prefix ("[json.exception.parse_error.101] parse error at ...") says little more.
        if (auto at = message.find("] "); at != std::string::npos) message = message.substr(at + 2);
        return fail(message);
    } catch (const nlohmann::json::exception&) {
        // Not syntax: a number beyond a double's range, such as 1e400.
        return fail("a number is out of range");
    } catch (const json::NestedTooDeep&) {
        return fail(std::string(json::nested_too_deep_text));
    }
    // Looked at only after a complete parse, so a syntax error further on is reported in
    // preference to an earlier duplicate.
    if (watch.duplicate()) return fail("duplicate field `" + *watch.duplicate() + "`");
    return value;
}

Result<DesktopAuthSession> read_desktop_auth_session(std::string_view body) {
    ORVANE_TRY(value, parse_without_duplicate_keys(body));
    using S = DesktopAuthSession;
    return json::read_record<S>(value, "DesktopAuthSession",
                                {
                                    json::field("ok", &S::ok),
                                    json::field("token", &S::token),
                                    json::field("authenticated", &S::authenticated),
                                    json::field("user", &S::user, read_user),
                                    json::field("plan", &S::plan),
                                    json::field("features", &S::features, read_text_list),
                                });
}

json::Json to_json(const DesktopAuthSession& session) {
    // Stays null when the session has no user, so the "user" key is written either way.
    json::Json user = nullptr;
    if (session.user) {
        user = json::Json{{"id", json::or_null(session.user->id)},
                          {"email", json::or_null(session.user->email)},
                          {"name", json::or_null(session.user->name)},
                          {"image", json::or_null(session.user->image)}};
    }
    return json::Json{{"ok", session.ok},
                      {"token", session.token},
                      {"authenticated", session.authenticated},
                      {"user", std::move(user)},
                      {"plan", json::or_null(session.plan)},
                      {"features", session.features}};
}

}  // namespace orvane::auth
