// The compiler's stack-protector failure hook: a smashed guard word ends on
// the error-fatal path, reported against the kernel layer's start-up file.
#include "err.h"

extern "C" __attribute__((noreturn)) void __stack_chk_fail(void) { ERR_FATAL_FILE("vekt_init", 0, 0, 0); }
