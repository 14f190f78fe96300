// The desktop application: the core, the context, then the window `main`.
#include "lib/log.hpp"
#include "shell/startup.hpp"

int main() {
    orvane::log::hop("main entered");
    return orvane::shell::run_application();
}
