// Linked into the unit tests that boot the system's devices: the image's DAL
// tables are handed over before the first test, as the image hands them over
// before its boot, so attaching by id or name and reading properties find them.
#include "appsfw_image.h"

namespace {

[[maybe_unused]] const bool g_registered = (appsfw_dal_register(), true);

}  // namespace
