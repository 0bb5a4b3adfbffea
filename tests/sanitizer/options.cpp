// The sanitizer settings of the checking build (RELAY_SANITIZE), compiled
// into the program and every test, so that a program a test starts runs
// with them too. ASAN_OPTIONS and UBSAN_OPTIONS still add to them.
//
// Any report aborts the process (a test then sees a killed program, never
// an ordinary exit status) after it is written to standard error, where the
// tests' fixtures look for it.

// ":external_symbolizer_path=..." when the build found llvm-symbolizer.
#ifndef RELAY_SYMBOLIZER_OPTION
#define RELAY_SYMBOLIZER_OPTION ""
#endif

extern "C" const char* __asan_default_options() {
    return "abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:"
           "strict_init_order=1" RELAY_SYMBOLIZER_OPTION;
}

extern "C" const char* __ubsan_default_options() {
    return "abort_on_error=1:halt_on_error=1:print_stacktrace=1" RELAY_SYMBOLIZER_OPTION;
}
