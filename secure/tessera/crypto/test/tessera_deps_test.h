// Test hooks of the crypto tests' heap: live-block count and a failure
// injector for out-of-memory paths.
#pragma once
#include <stdint.h>

// Blocks handed out and not yet freed.
uint32_t test_heap_live(void);
// The next `after` allocations succeed, the one after fails; -1 disables.
void test_heap_fail_after(int32_t after);
