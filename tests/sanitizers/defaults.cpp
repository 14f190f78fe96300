// Default options of the sanitizer runtimes, read before main.
#ifndef ORVANE_SANITIZER_DIR
#error "ORVANE_SANITIZER_DIR names the directory of the suppression files"
#endif

extern "C" {

const char* __asan_default_options() {
    return "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:"
           "detect_leaks=1:abort_on_error=0";
}

// One-off allocations of the desktop libraries are kept until exit by design.
const char* __lsan_default_options() { return "suppressions=" ORVANE_SANITIZER_DIR "/lsan.supp:print_suppressions=0"; }

const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" ORVANE_SANITIZER_DIR "/ubsan.supp";
}
}
