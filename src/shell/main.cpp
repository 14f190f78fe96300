// The desktop application: the core, the context, then the window `main`
// with its page from the page module.
#include "lib/log.hpp"
#include "shell/page_module.hpp"
#include "shell/startup.hpp"

int main() {
    orvane::log::hop("main entered");
    return orvane::shell::run_startup(orvane::shell::page_from_module());
}
