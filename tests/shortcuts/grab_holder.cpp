// Another X client for the tests: grabs one key combination on the root
// window, says whether the server allowed it ("grabbed" or "refused"), and
// keeps the grab until its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <X11/Xlib.h>

namespace {

int first_error = 0;

int record_error(Display*, XErrorEvent* event) {
    if (first_error == 0) first_error = event->error_code;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: grab_holder <keycode> <modifier mask>\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(record_error);
    XGrabKey(display, std::atoi(argv[1]), static_cast<unsigned>(std::atoi(argv[2])), DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    std::cout << (first_error == 0 ? "grabbed" : "refused") << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {}
    XCloseDisplay(display);
    return 0;
}
