/*
 * Runs parse_key_combination over two tables. The first compares the canonical text of each
 * accepted combination, or the exact error text of each refused one; the second compares the key
 * code found for single keys. Each row is named by SCOPED_TRACE, so a failure shows its input.
 */
#include "shortcuts/key_combination.hpp"

#include <gtest/gtest.h>

namespace orvane::shortcuts {
namespace {

// `parses` decides how canonical_or_error is read: as the canonical text when true, as the full
// error message when false.
struct Case {
    std::string text;
    std::string canonical_or_error;
    bool parses;
};

// The accepted rows fix the order shift, control, alt, super whatever order was typed, and merge
// repeated modifiers. "cmd" alone means super, while "CmdOrControl" means control.
TEST(KeyCombination, ParsesToCanonicalFormOrNamesTheFault) {
    const std::vector<Case> cases = {
        {"CommandOrControl+Shift+Backslash", "shift+control+Backslash", true},
        {"ctrl+alt+KeyP", "control+alt+KeyP", true},
        {"  Super + Alt + Ctrl + Shift + Space ", "shift+control+alt+super+Space", true},
        {"CMDORCTRL+F5", "control+F5", true},
        {"CmdOrControl+commandorctrl+Digit1", "control+Digit1", true},
        {"Option+Command+KeyA", "alt+super+KeyA", true},
        {"cmd+Shift+Shift+Slash", "shift+super+Slash", true},
        {"backslash", "Backslash", true},
        {"Numpad0", "Numpad0", true},
        {"Ctrl+NoSuchKey", "unknown key `NoSuchKey` in shortcut `Ctrl+NoSuchKey`", false},
        {"Hyper+KeyA", "unknown modifier `Hyper` in shortcut `Hyper+KeyA`", false},
        {"KeyA+KeyB", "unknown modifier `KeyA` in shortcut `KeyA+KeyB`", false},
        {"Ctrl+Shift", "shortcut `Ctrl+Shift` has no key", false},
        {"Ctrl++KeyA", "shortcut `Ctrl++KeyA` has an empty part", false},
        {"Ctrl+", "shortcut `Ctrl+` has an empty part", false},
        {"", "shortcut `` has an empty part", false},
        // Characters are not key names: keys are physical positions.
        {"Ctrl+a", "unknown key `a` in shortcut `Ctrl+a`", false},
        {"Ctrl+\\", "unknown key `\\` in shortcut `Ctrl+\\`", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_key_combination(c.text);
        // Stops at the first row with the wrong outcome, since comparing a canonical text with an
        // error message would say little.
        ASSERT_EQ(parsed.ok(), c.parses) << (parsed.ok() ? canonical_text(parsed.value()) : parsed.error());
        EXPECT_EQ(parsed.ok() ? canonical_text(parsed.value()) : parsed.error(), c.canonical_or_error);
    }
}

TEST(KeyCombination, KeysMapToTheirPhysicalPositions) {
    // Kernel key codes: X keycodes are these plus 8 on every layout.
    const std::vector<std::pair<std::string, unsigned>> keys = {
        {"Backslash", 43}, {"KeyA", 30},  {"KeyQ", 16},  {"Digit1", 2},         {"Digit0", 11},   {"F5", 63},
        {"F12", 88},       {"Space", 57}, {"Quote", 40}, {"IntlBackslash", 86}, {"ArrowUp", 103}, {"NumpadEnter", 96},
    };
    for (const auto& [code, evdev] : keys) {
        SCOPED_TRACE(code);
        auto parsed = parse_key_combination(code);
        // value() is read only after this check has passed.
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value().evdev_key, evdev);
    }
}

}  // namespace
}  // namespace orvane::shortcuts
