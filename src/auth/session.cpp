#include "auth/session.hpp"

#include <set>

namespace orvane::auth {

namespace {

// Remembers the member names of every object being parsed, innermost last.
class DuplicateKeyWatch {
public:
    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) open_.emplace_back();
        else if (event == Event::object_end && !open_.empty()) open_.pop_back();
        else if (event == Event::key && !open_.empty() && !duplicate_) {
            const auto& name = parsed.get_ref<const std::string&>();
            if (!open_.back().insert(name).second) duplicate_ = name;
        }
        return true;
    }
    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    std::vector<std::set<std::string>> open_;
    std::optional<std::string> duplicate_;
};

Result<std::vector<std::string>> read_text_list(const json::Value& value) {
    return json::read_list<std::string>(value, json::read_text);
}

Result<DesktopAuthUser> read_user(const json::Value& value) {
    ORVANE_TRY(record, json::RecordReader::open(value, "DesktopAuthUser", {"id", "email", "name", "image"}));
    DesktopAuthUser user;
    ORVANE_TRY(id, record.optional_text("id"));
    ORVANE_TRY(email, record.optional_text("email"));
    ORVANE_TRY(name, record.optional_text("name"));
    ORVANE_TRY(image, record.optional_text("image"));
    return DesktopAuthUser{std::move(id), std::move(email), std::move(name), std::move(image)};
}

}  // namespace

Result<json::Value> parse_without_duplicate_keys(std::string_view text) {
    DuplicateKeyWatch watch;
    json::Value value;
    try {
        value = json::Value::parse(text, [&](int depth, nlohmann::json::parse_event_t event, json::Value& parsed) {
            return json::guard_nesting_depth(depth, event, parsed) && watch.on_event(event, parsed);
        });
    } catch (const nlohmann::json::parse_error& error) {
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
    if (watch.duplicate()) return fail("duplicate field `" + *watch.duplicate() + "`");
    return value;
}

Result<DesktopAuthSession> read_desktop_auth_session(std::string_view body) {
    ORVANE_TRY(value, parse_without_duplicate_keys(body));
    ORVANE_TRY(record, json::RecordReader::open(value, "DesktopAuthSession",
                                                {"ok", "token", "authenticated", "user", "plan", "features"}));
    DesktopAuthSession session;
    ORVANE_TRY(ok, record.boolean("ok"));
    ORVANE_TRY(token, record.text("token"));
    ORVANE_TRY(authenticated, record.boolean("authenticated"));
    ORVANE_TRY(user, record.optional<DesktopAuthUser>("user", read_user));
    ORVANE_TRY(plan, record.optional_text("plan"));
    ORVANE_TRY(features, record.required<std::vector<std::string>>("features", read_text_list));
    session.ok = ok;
    session.token = std::move(token);
    session.authenticated = authenticated;
    session.user = std::move(user);
    session.plan = std::move(plan);
    session.features = std::move(features);
    return session;
}

json::Json to_json(const DesktopAuthSession& session) {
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
