#pragma once
// Key combination texts: "CommandOrControl+Shift+Backslash". Keys are
// physical keys named by their W3C UI Events `code`, so a combination means
// the same keys whatever the keyboard layout.
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::shortcuts {

struct KeyCombination {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
    std::string code;  // canonical `code` name of the key, e.g. "Backslash"
    unsigned evdev_key = 0;  // Linux input event code of that key

    bool operator==(const KeyCombination&) const = default;
};

// Tokens joined by '+', each trimmed; every token but the last is a modifier
// (matched ignoring case), the last names the key. "CommandOrControl" and
// its spellings mean Control here.
Result<KeyCombination> parse_key_combination(std::string_view text);

// "shift+control+alt+super+" for the modifiers present, in that order,
// then the key's code name.
std::string canonical_text(const KeyCombination& combination);

}  // namespace orvane::shortcuts
