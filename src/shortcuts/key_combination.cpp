/*
 * Turns a typed shortcut into a KeyCombination and back into one fixed spelling. Parsing splits
 * the text at '+', looks up all tokens but the last among the modifier words and the last among
 * the key names, and stops at the first token it can't accept with a message quoting the text. The
 * two constant tables are the only shared data and are never written, so calls need no order or
 * locking. The result carries both the key's table spelling, which text output and the portal
 * trigger build on, and its kernel code.
 */
#include "shortcuts/key_combination.hpp"

#include <array>
#include <vector>

#include <linux/input-event-codes.h>

#include "lib/text.hpp"

namespace orvane::shortcuts {

namespace {

// Both fields are copied into the parsed combination, so an entry must pair a name with the code
// of that same key.
struct NamedKey {
    std::string_view code;
    unsigned evdev_key;
};

// Physical keys by W3C `code` name and the kernel's code for the same key
// position; X keycodes follow from the latter, independent of the layout.
// clang-format off
constexpr std::array named_keys{
    NamedKey{"KeyA", KEY_A}, NamedKey{"KeyB", KEY_B}, NamedKey{"KeyC", KEY_C}, NamedKey{"KeyD", KEY_D},
    NamedKey{"KeyE", KEY_E}, NamedKey{"KeyF", KEY_F}, NamedKey{"KeyG", KEY_G}, NamedKey{"KeyH", KEY_H},
    NamedKey{"KeyI", KEY_I}, NamedKey{"KeyJ", KEY_J}, NamedKey{"KeyK", KEY_K}, NamedKey{"KeyL", KEY_L},
    NamedKey{"KeyM", KEY_M}, NamedKey{"KeyN", KEY_N}, NamedKey{"KeyO", KEY_O}, NamedKey{"KeyP", KEY_P},
    NamedKey{"KeyQ", KEY_Q}, NamedKey{"KeyR", KEY_R}, NamedKey{"KeyS", KEY_S}, NamedKey{"KeyT", KEY_T},
    NamedKey{"KeyU", KEY_U}, NamedKey{"KeyV", KEY_V}, NamedKey{"KeyW", KEY_W}, NamedKey{"KeyX", KEY_X},
    NamedKey{"KeyY", KEY_Y}, NamedKey{"KeyZ", KEY_Z},
    NamedKey{"Digit0", KEY_0}, NamedKey{"Digit1", KEY_1}, NamedKey{"Digit2", KEY_2}, NamedKey{"Digit3", KEY_3},
    NamedKey{"Digit4", KEY_4}, NamedKey{"Digit5", KEY_5}, NamedKey{"Digit6", KEY_6}, NamedKey{"Digit7", KEY_7},
    NamedKey{"Digit8", KEY_8}, NamedKey{"Digit9", KEY_9},
    NamedKey{"F1", KEY_F1}, NamedKey{"F2", KEY_F2}, NamedKey{"F3", KEY_F3}, NamedKey{"F4", KEY_F4},
    NamedKey{"F5", KEY_F5}, NamedKey{"F6", KEY_F6}, NamedKey{"F7", KEY_F7}, NamedKey{"F8", KEY_F8},
    NamedKey{"F9", KEY_F9}, NamedKey{"F10", KEY_F10}, NamedKey{"F11", KEY_F11}, NamedKey{"F12", KEY_F12},
    NamedKey{"F13", KEY_F13}, NamedKey{"F14", KEY_F14}, NamedKey{"F15", KEY_F15}, NamedKey{"F16", KEY_F16},
    NamedKey{"F17", KEY_F17}, NamedKey{"F18", KEY_F18}, NamedKey{"F19", KEY_F19}, NamedKey{"F20", KEY_F20},
    NamedKey{"F21", KEY_F21}, NamedKey{"F22", KEY_F22}, NamedKey{"F23", KEY_F23}, NamedKey{"F24", KEY_F24},
    NamedKey{"Backquote", KEY_GRAVE}, NamedKey{"Minus", KEY_MINUS}, NamedKey{"Equal", KEY_EQUAL},
    NamedKey{"BracketLeft", KEY_LEFTBRACE}, NamedKey{"BracketRight", KEY_RIGHTBRACE},
    NamedKey{"Backslash", KEY_BACKSLASH}, NamedKey{"IntlBackslash", KEY_102ND}, NamedKey{"Semicolon", KEY_SEMICOLON},
    NamedKey{"Quote", KEY_APOSTROPHE}, NamedKey{"Comma", KEY_COMMA}, NamedKey{"Period", KEY_DOT},
    NamedKey{"Slash", KEY_SLASH}, NamedKey{"Space", KEY_SPACE}, NamedKey{"Enter", KEY_ENTER}, NamedKey{"Tab", KEY_TAB},
    NamedKey{"Escape", KEY_ESC}, NamedKey{"Backspace", KEY_BACKSPACE}, NamedKey{"CapsLock", KEY_CAPSLOCK},
    NamedKey{"ArrowUp", KEY_UP}, NamedKey{"ArrowDown", KEY_DOWN}, NamedKey{"ArrowLeft", KEY_LEFT},
    NamedKey{"ArrowRight", KEY_RIGHT}, NamedKey{"Home", KEY_HOME}, NamedKey{"End", KEY_END},
    NamedKey{"PageUp", KEY_PAGEUP}, NamedKey{"PageDown", KEY_PAGEDOWN}, NamedKey{"Insert", KEY_INSERT},
    NamedKey{"Delete", KEY_DELETE}, NamedKey{"PrintScreen", KEY_SYSRQ}, NamedKey{"ScrollLock", KEY_SCROLLLOCK},
    NamedKey{"Pause", KEY_PAUSE}, NamedKey{"ContextMenu", KEY_COMPOSE}, NamedKey{"NumLock", KEY_NUMLOCK},
    NamedKey{"Numpad0", KEY_KP0}, NamedKey{"Numpad1", KEY_KP1}, NamedKey{"Numpad2", KEY_KP2},
    NamedKey{"Numpad3", KEY_KP3}, NamedKey{"Numpad4", KEY_KP4}, NamedKey{"Numpad5", KEY_KP5},
    NamedKey{"Numpad6", KEY_KP6}, NamedKey{"Numpad7", KEY_KP7}, NamedKey{"Numpad8", KEY_KP8},
    NamedKey{"Numpad9", KEY_KP9}, NamedKey{"NumpadAdd", KEY_KPPLUS}, NamedKey{"NumpadSubtract", KEY_KPMINUS},
    NamedKey{"NumpadMultiply", KEY_KPASTERISK}, NamedKey{"NumpadDivide", KEY_KPSLASH},
    NamedKey{"NumpadDecimal", KEY_KPDOT}, NamedKey{"NumpadEnter", KEY_KPENTER}, NamedKey{"NumpadEqual", KEY_KPEQUAL},
    NamedKey{"AudioVolumeMute", KEY_MUTE}, NamedKey{"AudioVolumeDown", KEY_VOLUMEDOWN},
    NamedKey{"AudioVolumeUp", KEY_VOLUMEUP}, NamedKey{"MediaPlayPause", KEY_PLAYPAUSE},
    NamedKey{"MediaStop", KEY_STOPCD}, NamedKey{"MediaTrackNext", KEY_NEXTSONG},
    NamedKey{"MediaTrackPrevious", KEY_PREVIOUSSONG},
};
// clang-format on

enum class Modifier { shift, control, alt, super };

// Several words may map to one modifier, but each word must be stored in lower case, because
// find_modifier lowers only the token it is given.
struct ModifierWord {
    std::string_view word;
    Modifier modifier;
};

// The "command or control" words mean the platform's primary modifier,
// which is Control on Linux.
// clang-format off
constexpr std::array modifier_words{
    ModifierWord{"shift", Modifier::shift},           ModifierWord{"control", Modifier::control},
    ModifierWord{"ctrl", Modifier::control},          ModifierWord{"alt", Modifier::alt},
    ModifierWord{"option", Modifier::alt},            ModifierWord{"super", Modifier::super},
    ModifierWord{"command", Modifier::super},         ModifierWord{"cmd", Modifier::super},
    ModifierWord{"commandorcontrol", Modifier::control}, ModifierWord{"commandorctrl", Modifier::control},
    ModifierWord{"cmdorctrl", Modifier::control},     ModifierWord{"cmdorcontrol", Modifier::control},
};
// clang-format on

const ModifierWord* find_modifier(std::string_view token) {
    const std::string lower = text::to_lower_ascii(token);
    for (const auto& entry : modifier_words)
        if (entry.word == lower) return &entry;
    // Null is an ordinary answer here: the parser uses it both to refuse an unknown modifier and
    // to confirm that the last token isn't one.
    return nullptr;
}

// Code names are matched ignoring case and always written in their own case.
const NamedKey* find_key(std::string_view token) {
    const std::string lower = text::to_lower_ascii(token);
    // The table keeps mixed-case names, so both sides are lowered: "backslash" finds "Backslash".
    // The returned pointer refers to a constant table and stays valid.
    for (const auto& entry : named_keys)
        if (text::to_lower_ascii(entry.code) == lower) return &entry;
    return nullptr;
}

// Only ever sets flags, so a repeated modifier, as in "Ctrl+Control+KeyA", is accepted and counts
// once. A new enumerator needs its own case, or its word would parse without effect.
void apply(KeyCombination& combination, Modifier modifier) {
    switch (modifier) {
        case Modifier::shift: combination.shift = true; break;
        case Modifier::control: combination.control = true; break;
        case Modifier::alt: combination.alt = true; break;
        case Modifier::super: combination.super = true; break;
    }
}

// Returns at least one token, even for empty text, which yields a single empty one; the parser's
// use of back() relies on that. The tokens are views into the caller's text and must not outlive
// it.
std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        // For "Ctrl+F5" the first pass takes 4 characters from 0, then start becomes 5 and npos as
        // the length takes the rest, "F5". A trailing '+' leaves start at the end of the text,
        // which substr allows, and adds an empty token.
        tokens.push_back(text::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) return tokens;
        start = plus + 1;
    }
}

std::string quoted(std::string_view text) { return "`" + std::string(text) + "`"; }

}  // namespace

Result<KeyCombination> parse_key_combination(std::string_view text) {
    const auto tokens = split_tokens(text);
    // Since '+' always separates, "Ctrl++" splits into "Ctrl" and two empty parts and is refused
    // here; the plus key has to be written by name, such as NumpadAdd.
    for (auto token : tokens)
        if (token.empty()) return fail("shortcut " + quoted(text) + " has an empty part");

    KeyCombination combination;
    // With a single token the loop does not run, so a bare "F5" is valid with no modifiers.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        const ModifierWord* modifier = find_modifier(tokens[i]);
        if (!modifier) return fail("unknown modifier " + quoted(tokens[i]) + " in shortcut " + quoted(text));
        apply(combination, modifier->modifier);
    }
    const std::string_view key_token = tokens.back();
    // Checked before the key lookup so that "Control+Shift" is reported as lacking a key rather
    // than as naming an unknown one.
    if (find_modifier(key_token)) return fail("shortcut " + quoted(text) + " has no key");
    const NamedKey* key = find_key(key_token);
    if (!key) return fail("unknown key " + quoted(key_token) + " in shortcut " + quoted(text));
    // Takes the table's spelling, not the user's: the portal's keysym lookup compares code names
    // exactly, so "backslash" would miss its entry.
    combination.code = std::string(key->code);
    combination.evdev_key = key->evdev_key;
    return combination;
}

// The fixed order gives equal combinations equal text however they were typed:
// "CommandOrControl+Shift+Backslash" becomes "shift+control+Backslash". For a parsed combination,
// the result parses back to the same value.
std::string canonical_text(const KeyCombination& combination) {
    std::string out;
    if (combination.shift) out += "shift+";
    if (combination.control) out += "control+";
    if (combination.alt) out += "alt+";
    if (combination.super) out += "super+";
    return out + combination.code;
}

}  // namespace orvane::shortcuts
