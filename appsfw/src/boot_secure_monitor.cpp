// The boot path's secure monitor: the image hands the kernel the real
// monitor calls, so the kernel links no secure-world client.
#include "appsfw_image.h"
#include "boot_reset.h"
#include "scm.h"

static_assert(BOOT_SECURE_ARG_BLOCK_WORDS == SCM_ARG_BLOCK_WORDS);

extern "C" const boot_secure_monitor boot_secure_image_monitor = {
    .block_calls_supported = scm_armv8_supported,
    .call_block = scm_call_block_nolock,
    .call_legacy = scm_legacy_call,
};
