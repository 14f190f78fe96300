/*
 * Reads the agent's two files, edits them in memory and writes them back whole. The JSON side
 * loads the subscriptions, finds or inserts one slot in the tree, changes it through a reference
 * and dumps the entire root again. The YAML side loads the config, edits it through node handles
 * that share one tree, and writes only when the outcome differs from what was loaded. Both sides
 * go through the same private write step, and they validate before it, so a file that fails to
 * parse is never replaced.
 */
#include "hermes/agent_files.hpp"

#include "hermes/yaml_document.hpp"
#include "lib/encoding.hpp"
#include "secrets/files.hpp"
#include "secrets/hermes_subscription.hpp"
#include "secrets/json_text.hpp"

namespace orvane::hermes::client {

namespace fs = std::filesystem;
namespace files = secrets::files;

namespace {

// Reads the file at `path`, or nothing when it does not exist; `what` names
// it in the failure ("Hermes config").
Result<std::optional<std::string>> read_if_present(const fs::path& path, const std::string& what) {
    // Absence is tested first so that it can be told apart from a failed read: the loaders turn an
    // empty optional into an empty document, but pass a failure on.
    if (!files::has_metadata(path)) return std::optional<std::string>{};
    auto text = files::read_utf8_file(path);
    if (!text.ok()) return fail("failed to read " + what + ": " + text.error());
    return std::optional<std::string>{std::move(text).value()};
}

Status write_private_file(const fs::path& path, const std::string& text, const std::string& what) {
    if (auto made = files::create_private_directories(path.parent_path()); !made.ok())
        return fail("failed to create Hermes config directory: " + made.error());
    // Replacing the file at a link's own path would put a plain file where the link was, so the
    // link is followed first and its target is replaced instead.
    auto target = files::final_link_target(path);
    if (!target.ok()) return fail("failed to write " + what + ": " + target.error());
    if (auto written = files::replace_file_atomically(target.value(), text); !written.ok())
        return fail("failed to write " + what + ": " + written.error());
    return success();
}

// A missing file and a root that is not an object both load as an empty object, so a root such as
// `[]` is dropped by the next write. Text that does not parse is a failure, which stops the update
// before it writes.
Result<json::Value> load_subscriptions_root(const fs::path& path) {
    ORVANE_TRY(text, read_if_present(path, "Hermes webhook subscriptions"));
    if (!text) return json::Value::object();
    auto root = secrets::json_text::parse(*text);
    if (!root.ok()) return fail("failed to parse Hermes webhook subscriptions: " + root.error());
    if (!root->is_object()) return json::Value::object();
    return std::move(root).value();
}

// Where the subscription lives, inserting the default when there is none.
json::Value& subscription_slot(json::Value& root) {
    // A top-level entry wins whatever its type, even when "subscriptions" holds one too. The
    // caller must therefore check that the slot is an object.
    if (root.contains("orvane")) return root["orvane"];
    auto container = root.find("subscriptions");
    // `holder` refers into `root`, and so does the returned reference: it is usable only while
    // `root` lives and is not restructured.
    json::Value& holder = container != root.end() && container->is_object() ? *container : root;
    if (!holder.contains("orvane")) holder["orvane"] = default_orvane_subscription();
    return holder["orvane"];
}

Result<YAML::Node> load_config(const fs::path& path) {
    ORVANE_TRY(text, read_if_present(path, "Hermes config"));
    if (!text) return YAML::Node(YAML::NodeType::Map);
    auto document = yaml_document::parse(*text);
    if (!document.ok()) return fail("failed to parse Hermes config: " + document.error());
    return std::move(document).value();
}

}  // namespace

Result<fs::path> hermes_config_path() {
    ORVANE_TRY(home, files::home_directory());
    return home / ".hermes" / "config.yaml";
}

Result<fs::path> webhook_subscriptions_path() { return secrets::webhook_subscriptions_path(); }

Result<std::optional<json::Value>> load_orvane_webhook_subscription() {
    return secrets::load_orvane_webhook_subscription();
}

std::string default_orvane_prompt() {
    return "Hey Orvane is a realtime voice chat app. Process the incoming webhook payload and produce the reply that "
           "should be sent back to the user. Keep the answer suitable for spoken realtime conversation unless the "
           "payload explicitly asks otherwise.\n\nPayload:\n{__raw__}";
}

std::string new_webhook_secret() { return encoding::hex_lower(encoding::random_bytes(32)); }

// Each call draws a new secret, so two defaults are never interchangeable; the one inserted into
// the tree has to be the one that is written.
json::Value default_orvane_subscription() {
    return json::Value{
        {"description", "Hey Orvane realtime voice chat app webhook route"},
        {"deliver", "http_callback"},
        {"prompt", default_orvane_prompt()},
        {"secret", new_webhook_secret()},
    };
}

Result<std::string> subscriptions_text(const json::Value& root) {
    try {
        // A dump that throws becomes a failure here, before the write step runs, so the file on
        // disk keeps its former text.
        return root.dump(2) + "\n";
    } catch (const std::exception& error) {
        return fail(std::string("failed to serialize Hermes webhook subscriptions: ") + error.what());
    }
}

Status upsert_orvane_webhook_callback(const std::string& callback_url, const std::string& reply_secret) {
    ORVANE_TRY(path, webhook_subscriptions_path());
    ORVANE_TRY(root, load_subscriptions_root(path));
    // This is a reference into `root`, not a copy: the edits below change the tree that is dumped
    // at the end.
    json::Value& subscription = subscription_slot(root);
    if (!subscription.is_object()) return fail("Hermes orvane webhook subscription is not an object.");
    subscription["deliver"] = "http_callback";
    // Only the URL and the secret are overwritten; other keys survive. An entry holding
    // {"timeout": 60} keeps its 60 and gains "url" and "secret", while a new one gets 30.
    if (!subscription.contains("deliver_extra")) subscription["deliver_extra"] = json::Value::object();
    json::Value& extra = subscription["deliver_extra"];
    if (!extra.is_object()) return fail("Hermes orvane deliver_extra is not an object.");
    extra["url"] = callback_url;
    extra["secret"] = reply_secret;
    if (!extra.contains("timeout")) extra["timeout"] = 30;
    ORVANE_TRY(text, subscriptions_text(root));
    return write_private_file(path, text, "Hermes webhook subscriptions");
}

Result<bool> hermes_webhook_platform_configured() {
    ORVANE_TRY(path, hermes_config_path());
    if (!files::has_metadata(path)) return false;
    ORVANE_TRY(document, load_config(path));
    using yaml_document::member;
    return yaml_document::is_core_true(member(member(member(document, "platforms"), "webhook"), "enabled"));
}

// Returns a handle that shares the parent's tree, so a change made through it shows up in the
// document. An existing mapping keeps its keys; a scalar, list or null under `key` is discarded
// for an empty mapping.
YAML::Node ensure_child_mapping(YAML::Node& parent, const std::string& key) {
    if (!parent.IsMap()) parent = YAML::Node(YAML::NodeType::Map);
    const YAML::Node found = yaml_document::member(parent, key);
    if (!found.IsDefined() || !found.IsMap()) parent[key] = YAML::Node(YAML::NodeType::Map);
    return parent[key];
}

void set_child_if_absent(YAML::Node& node, const std::string& key, const YAML::Node& value) {
    if (!node.IsMap()) return;
    if (!yaml_document::member(node, key).IsDefined()) node[key] = value;
}

void enable_webhook_platform(YAML::Node& document) {
    if (!document.IsMap()) document = YAML::Node(YAML::NodeType::Map);
    YAML::Node platforms = ensure_child_mapping(document, "platforms");
    YAML::Node webhook = ensure_child_mapping(platforms, "webhook");
    // Set unconditionally, unlike the values under "extra": a platform that was explicitly
    // disabled is turned on.
    webhook["enabled"] = true;
    YAML::Node extra = ensure_child_mapping(webhook, "extra");
    set_child_if_absent(extra, "host", yaml_document::quoted_string("127.0.0.1"));
    set_child_if_absent(extra, "port", YAML::Node(8644));
    // The new secret is generated before the callee looks for the key, and is simply discarded
    // when the config already has one.
    set_child_if_absent(extra, "secret", yaml_document::quoted_string(new_webhook_secret()));
}

Result<bool> ensure_hermes_webhook_platform_enabled() {
    ORVANE_TRY(path, hermes_config_path());
    ORVANE_TRY(document, load_config(path));
    // Copying a YAML::Node only copies a handle to the same tree. Without a deep clone the edits
    // would show in `loaded` as well, and the comparison would never find a change.
    const YAML::Node loaded = YAML::Clone(document);
    enable_webhook_platform(document);
    // Any filled gap counts as a change: an enabled platform that lacks only its port gains 8644,
    // is written and gives true.
    if (yaml_document::core_equal(document, loaded)) return false;
    auto text = yaml_document::emit(document);
    if (!text.ok()) return fail("failed to serialize Hermes config: " + text.error());
    ORVANE_TRY_STATUS(write_private_file(path, text.value(), "Hermes config"));
    return true;
}

}  // namespace orvane::hermes::client
