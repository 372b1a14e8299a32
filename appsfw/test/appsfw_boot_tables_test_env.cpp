// Linked into the tests and benchmarks that boot the system's devices or the
// kernel's services: the image's tables are handed over at load, before the
// first test, as the image hands them over before its boot. The kernel then
// runs on the image's drivers (system timer, interrupt controller, properties,
// the time services' RTC and item files), and attaching by id or name and
// reading properties find the system's devices.
#include "appsfw_image.h"

namespace {

[[maybe_unused]] const bool g_registered = (appsfw_kernel_platform_register(), appsfw_dal_register(), true);

}  // namespace
