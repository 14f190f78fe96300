#pragma once
// Texts compiled in from config/ and from the page scripts beside this file.
namespace orvane::shell::embedded_text {
extern const char app_config[];
extern const char permissions[];
extern const char bridge_script[];
extern const char click_rule_script[];
}  // namespace orvane::shell::embedded_text
