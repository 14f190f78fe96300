// The desktop application: the core, the context, then the window `main`.
#include "shell/startup.hpp"

int main() { return orvane::shell::run_application(); }
