#include "shortcuts/x11_shortcuts.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>
// Xlib's own Status macro would hide the core's result type.
#undef Status

#include "lib/text.hpp"
#include "shortcuts/key_combination.hpp"

namespace orvane::shortcuts {

namespace {

// X keycodes are the kernel's key codes shifted by this offset.
constexpr unsigned evdev_to_x_keycode = 8;

struct ModifierMasks {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;

    unsigned of(const KeyCombination& combination) const {
        return (combination.shift ? ShiftMask : 0u) | (combination.control ? ControlMask : 0u) |
               (combination.alt ? alt : 0u) | (combination.super ? super : 0u);
    }
    unsigned significant() const { return ShiftMask | ControlMask | alt | super; }
    // A grab is made once for each state of Caps Lock and Num Lock, so the
    // combination works whether they are on or off.
    std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, num_lock, LockMask | num_lock}; }
};

// Which ModN bit carries Alt, Super and Num Lock depends on the server's
// modifier map; the usual assignment is kept for whatever is not found.
ModifierMasks read_modifier_masks(Display* display) {
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return masks;
    for (int index = 0; index < 8; ++index) {
        for (int slot = 0; slot < map->max_keypermod; ++slot) {
            const KeyCode keycode = map->modifiermap[index * map->max_keypermod + slot];
            if (keycode == 0) continue;
            const KeySym sym = XkbKeycodeToKeysym(display, keycode, 0, 0);
            const unsigned mask = 1u << index;
            if (sym == XK_Alt_L || sym == XK_Alt_R) masks.alt = mask;
            else if (sym == XK_Super_L || sym == XK_Super_R) masks.super = mask;
            else if (sym == XK_Num_Lock) masks.num_lock = mask;
        }
    }
    XFreeModifiermap(map);
    return masks;
}

// Collects the X errors of one display between construction and `finish`;
// errors of any other display go on to the handler that was installed before.
// Xlib's handler is process-wide, so traps are used on the main thread only.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) {
        trapped_display_ = display;
        first_error_ = 0;
        previous_ = XSetErrorHandler(&ErrorTrap::on_error);
    }
    ~ErrorTrap() { restore(); }
    // Waits until the server has handled every request so far.
    int finish() {
        XSync(trapped_display_, False);
        const int error = first_error_;
        restore();
        return error;
    }

private:
    void restore() {
        if (!trapped_display_) return;
        XSetErrorHandler(previous_);
        trapped_display_ = nullptr;
    }
    static int on_error(Display* display, XErrorEvent* event) {
        if (display == trapped_display_) {
            if (first_error_ == 0) first_error_ = event->error_code;
            return 0;
        }
        return previous_ ? previous_(display, event) : 0;
    }

    static inline Display* trapped_display_ = nullptr;
    static inline int first_error_ = 0;
    static inline XErrorHandler previous_ = nullptr;
};

std::string x_error_text(Display* display, int code) {
    char buffer[256] = {};
    XGetErrorText(display, code, buffer, sizeof buffer);
    return buffer;
}

class X11ShortcutPlugin;

struct DisplaySource {
    GSource base;
    GPollFD poll;
    X11ShortcutPlugin* owner;
    Display* display;
};

class X11ShortcutPlugin : public GlobalShortcutPlugin {
public:
    explicit X11ShortcutPlugin(bool enabled) : enabled_(enabled) {}
    ~X11ShortcutPlugin() override { disconnect(); }

    Status unregister_all() override {
        if (!display_) return success();
        ErrorTrap trap(display_);
        for (const Grab& grab : grabs_) ungrab(grab.keycode, grab.modifiers);
        const int error = trap.finish();
        grabs_.clear();
        if (error != 0) return fail("X server refused to release a key grab: " + x_error_text(display_, error));
        return success();
    }

    Status register_shortcut(const std::string& accelerator, Handler handler) override {
        ORVANE_TRY(combination, parse_key_combination(accelerator));
        ORVANE_TRY_STATUS(connect());
        const unsigned keycode = combination.evdev_key + evdev_to_x_keycode;
        if (static_cast<int>(keycode) < min_keycode_ || static_cast<int>(keycode) > max_keycode_)
            return fail("key `" + combination.code + "` has no key code on this X server");
        const unsigned modifiers = masks_.of(combination);
        for (Grab& grab : grabs_) {
            if (grab.keycode == keycode && grab.modifiers == modifiers) {
                grab.handler = std::move(handler);
                return success();
            }
        }
        ORVANE_TRY_STATUS(grab_key(keycode, modifiers, canonical_text(combination)));
        grabs_.push_back(Grab{keycode, modifiers, std::move(handler), false});
        return success();
    }

    // Handles every event the connection has received or can read now.
    void drain_events() {
        while (display_ && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress) on_key_press(event.xkey);
            else if (event.type == KeyRelease && !is_auto_repeat_release(event.xkey)) on_key_release(event.xkey);
        }
    }

private:
    struct Grab {
        unsigned keycode;
        unsigned modifiers;
        Handler handler;
        bool down;
    };

    Status connect() {
        if (display_) return success();
        if (!enabled_) return fail("global shortcuts need an X display and none is available", FailureKind::not_found);
        const std::string name = XDisplayName(nullptr);
        Display* display = XOpenDisplay(nullptr);
        if (!display) return fail("cannot open X display `" + name + "`");
        display_ = display;
        masks_ = read_modifier_masks(display_);
        XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
        // Held keys then repeat as presses only, which are dropped below.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display_, True, &supported);
        detectable_repeat_ = supported == True;
        attach_source();
        return success();
    }

    void disconnect() {
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
            source_ = nullptr;
        }
        if (display_) XCloseDisplay(display_);
        display_ = nullptr;
        grabs_.clear();
    }

    void attach_source() {
        static GSourceFuncs funcs = {
            [](GSource* source, gint* timeout) -> gboolean {
                *timeout = -1;
                return XEventsQueued(reinterpret_cast<DisplaySource*>(source)->display, QueuedAlready) > 0;
            },
            [](GSource* source) -> gboolean {
                auto* self = reinterpret_cast<DisplaySource*>(source);
                return (self->poll.revents & G_IO_IN) != 0 || XEventsQueued(self->display, QueuedAlready) > 0;
            },
            [](GSource* source, GSourceFunc, gpointer) -> gboolean {
                reinterpret_cast<DisplaySource*>(source)->owner->drain_events();
                return G_SOURCE_CONTINUE;
            },
            nullptr,
            nullptr,
            nullptr};
        source_ = g_source_new(&funcs, sizeof(DisplaySource));
        auto* self = reinterpret_cast<DisplaySource*>(source_);
        self->owner = this;
        self->display = display_;
        self->poll.fd = ConnectionNumber(display_);
        self->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
        self->poll.revents = 0;
        g_source_add_poll(source_, &self->poll);
        g_source_attach(source_, g_main_context_default());
    }

    Status grab_key(unsigned keycode, unsigned modifiers, const std::string& canonical) {
        const Window root = DefaultRootWindow(display_);
        ErrorTrap trap(display_);
        for (unsigned lock : masks_.lock_variants())
            XGrabKey(display_, static_cast<int>(keycode), modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
        const int error = trap.finish();
        if (error == 0) return success();
        // Whichever variants did succeed are ours and go again.
        ErrorTrap cleanup(display_);
        ungrab(keycode, modifiers);
        cleanup.finish();
        if (error == BadAccess) return fail(canonical + " is already grabbed by another X client");
        return fail("X server refused the key grab of " + canonical + ": " + x_error_text(display_, error));
    }

    void ungrab(unsigned keycode, unsigned modifiers) {
        const Window root = DefaultRootWindow(display_);
        for (unsigned lock : masks_.lock_variants())
            XUngrabKey(display_, static_cast<int>(keycode), modifiers | lock, root);
    }

    void on_key_press(const XKeyEvent& key) {
        for (Grab& grab : grabs_) {
            if (grab.keycode != key.keycode || (key.state & masks_.significant()) != grab.modifiers) continue;
            if (grab.down) return;  // a held key repeating
            grab.down = true;
            call(grab.handler, true);
            return;
        }
    }

    // Modifiers may already be up when the key is released, so the release
    // belongs to whichever grab of this key is down.
    void on_key_release(const XKeyEvent& key) {
        for (Grab& grab : grabs_) {
            if (grab.keycode != key.keycode || !grab.down) continue;
            grab.down = false;
            call(grab.handler, false);
            return;
        }
    }

    // Where the server cannot report repeats as presses only, a repeat is a
    // release followed at once by a press of the same key at the same time.
    bool is_auto_repeat_release(const XKeyEvent& release) {
        if (detectable_repeat_ || XEventsQueued(display_, QueuedAfterReading) == 0) return false;
        XEvent next;
        XPeekEvent(display_, &next);
        if (next.type != KeyPress || next.xkey.keycode != release.keycode || next.xkey.time != release.time)
            return false;
        XNextEvent(display_, &next);
        return true;
    }

    static void call(const Handler& handler, bool pressed) {
        if (!handler) return;
        Handler copy = handler;  // the handler may replace the grabs
        copy(pressed);
    }

    bool enabled_;
    bool detectable_repeat_ = false;
    Display* display_ = nullptr;
    GSource* source_ = nullptr;
    ModifierMasks masks_;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    std::vector<Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcutPlugin> make_x11_shortcut_plugin(bool enabled) {
    return std::make_unique<X11ShortcutPlugin>(enabled);
}

bool wayland_session() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    return session && text::to_lower_ascii(session) == "wayland";
}

const char* const xwayland_limitation =
    "this Wayland desktop offers no global shortcuts portal: the shortcut reaches Hey Orvane only through XWayland, "
    "so it works only while an X11 window has the focus";

const char* const portal_awaited_text =
    "no global shortcuts portal answers on this Wayland desktop just now, and there is no X display to grab the "
    "shortcut on: it is bound as soon as a portal is there";

}  // namespace orvane::shortcuts
