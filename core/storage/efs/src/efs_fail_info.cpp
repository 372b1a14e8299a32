// The flash file system's failure words. Nothing in the system writes them
// but the clear at file-system start-up.
#include "efs_fail_info.h"

static_assert(sizeof(efs_fail_info_type) == 12, "three u32 words");

namespace {
efs_fail_info_type efs_fail_info;
}  // namespace

extern "C" void efs_fail_info_clear(void) { efs_fail_info = efs_fail_info_type{}; }

extern "C" efs_fail_info_type *efs_fail_info_get(void) { return &efs_fail_info; }
