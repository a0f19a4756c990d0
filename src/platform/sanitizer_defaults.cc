// Sanitizer settings built into the sanitizer builds, so that they hold even
// for a run whose environment is exactly the CGI one. Memory is left to the
// process's end by design, so leak reports say nothing; and a finding must
// not exit with status 1, which is the gateway's own status after an error.

extern "C" {

const char* __asan_default_options() { return "detect_leaks=0:exitcode=86"; }

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:exitcode=87";
}

}  // extern "C"
