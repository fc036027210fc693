// The sanitizers' options for the sanitizer builds of scripts/test, compiled
// into every program there through the linker flags (never part of the
// normal build). The servers that the tests start get an environment of the
// tests' own making, without the sanitizers' variables, so the options come
// from here: each report goes to a file in SANITIZER_LOG_DIR, which
// scripts/test reads after the run, and a race or undefined behaviour stops
// the process at once, so that the test that caused it fails too.
#ifndef SANITIZER_LOG_DIR
#error "SANITIZER_LOG_DIR must name the directory for the reports"
#endif

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "log_path=" SANITIZER_LOG_DIR "/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "log_path=" SANITIZER_LOG_DIR "/ubsan:print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
    return "log_path=" SANITIZER_LOG_DIR "/lsan";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "log_path=" SANITIZER_LOG_DIR "/tsan:halt_on_error=1:second_deadlock_stack=1";
}

} // extern "C"
